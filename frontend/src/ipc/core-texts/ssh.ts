// The SSH pool's connection, host-key, authentication, channel, file and transfer failures
// (src/ssh/). libssh's, SFTP's and the host's own words in {reason} stay as they said them.
import type { SaidTable } from '../core-texts';

export const ssh: SaidTable = {
  'ssh.connect_timed_out': {
    zh: '连接超时（{seconds}s）：无法连到 {host}:{port}，请检查主机地址、端口与防火墙设置',
    en: 'Connection timed out ({seconds}s): could not reach {host}:{port}. Check the host address, the port and the firewall.',
  },
  'ssh.no_fingerprint': {
    zh: '未捕获到服务器指纹（handler 未被调用）',
    en: "The server's fingerprint was not captured (the handler was not called)",
  },
  'ssh.handshake_failed': { zh: 'SSH 握手失败: {reason}', en: 'SSH handshake failed: {reason}' },
  'ssh.handshake_interrupted': {
    zh: 'SSH 握手被服务器中断（{reason}）。常见原因：服务器 sshd 连接限流(MaxStartups)、刚重启、或被云安全组/防火墙/fail2ban 拦截。已自动重试仍失败，请稍后再试；若持续，请在云控制台放行你的 IP 访问 22 端口，或检查服务器 sshd / fail2ban。',
    en: 'The server broke off the SSH handshake ({reason}). Common causes: sshd rate limiting (MaxStartups), a fresh restart, or a cloud security group, firewall or fail2ban blocking you. The automatic retries failed too; try again later. If it persists, allow your IP to port 22 in the cloud console, or check sshd and fail2ban on the server.',
  },
  'ssh.agent_unsupported': {
    zh: 'Agent 认证尚未实现（待后续接入 libssh ssh_userauth_agent）',
    en: 'SSH agent authentication is not available yet',
  },
  'ssh.password_denied': {
    zh: 'SSH 密码认证被服务器拒绝（用户名 {user} 或密码错误）',
    en: 'The server refused the password (the user name {user} or the password is wrong)',
  },
  'ssh.password_failed': { zh: '密码认证失败: {reason}', en: 'Password authentication failed: {reason}' },
  'ssh.key_load_failed': { zh: '加载私钥失败 ({path}): {reason}', en: 'Could not load the private key ({path}): {reason}' },
  'ssh.key_denied': {
    zh: 'SSH 公钥认证被服务器拒绝（用户名 {user} 可能错误）',
    en: 'The server refused the key (the user name {user} may be wrong)',
  },
  'ssh.key_failed': { zh: '公钥认证失败: {reason}', en: 'Public key authentication failed: {reason}' },
  'ssh.key_too_large': { zh: '文件过大，不是私钥', en: 'The file is too large to be a private key' },
  'ssh.key_unopened': { zh: '无法打开文件', en: 'The file cannot be opened' },
  'ssh.key_needs_passphrase': {
    zh: '私钥已加密，需要提供口令（passphrase）',
    en: 'The private key is encrypted; its passphrase is needed',
  },
  'ssh.key_wrong_passphrase': {
    zh: '口令错误，或私钥文件已损坏',
    en: 'Wrong passphrase, or the private key file is damaged',
  },
  'ssh.key_unknown': {
    zh: '无法识别的私钥格式，或私钥文件已损坏',
    en: 'Unrecognised private key format, or the key file is damaged',
  },
  'ssh.ppk_bad_lines': { zh: 'PuTTY 私钥文件格式错误（行数）', en: 'Malformed PuTTY key file (line count)' },
  'ssh.ppk_bad_base64': {
    zh: 'PuTTY 私钥文件格式错误（base64）: {reason}',
    en: 'Malformed PuTTY key file (base64): {reason}',
  },
  'ssh.ppk_bad': { zh: 'PuTTY 私钥文件格式错误', en: 'Malformed PuTTY key file' },
  'ssh.ppk_version': { zh: '不支持的 PuTTY 私钥文件版本', en: 'Unsupported PuTTY key file version' },
  'ssh.ppk_bad_hex': { zh: 'PuTTY 私钥文件格式错误（十六进制）', en: 'Malformed PuTTY key file (hexadecimal)' },
  'ssh.ppk_kdf': { zh: '不支持的密钥派生算法: {name}', en: 'Unsupported key derivation: {name}' },
  'ssh.ppk_bad_argon2': {
    zh: 'PuTTY 私钥文件格式错误（Argon2 参数）',
    en: 'Malformed PuTTY key file (Argon2 parameters)',
  },
  'ssh.ppk_argon2_memory': {
    zh: 'PuTTY 私钥要求的 Argon2 内存过大',
    en: 'The PuTTY key asks for too much Argon2 memory',
  },
  'ssh.ppk_argon2_failed': { zh: 'Argon2 派生失败: {reason}', en: 'Argon2 key derivation failed: {reason}' },
  'ssh.ppk_bad_length': {
    zh: 'PuTTY 私钥文件格式错误（密文长度）',
    en: 'Malformed PuTTY key file (cipher text length)',
  },
  'ssh.ppk_decrypt_failed': { zh: '解密失败', en: 'Decryption failed' },
  'ssh.ppk_incomplete': { zh: 'PuTTY 私钥内容不完整', en: 'The PuTTY key is incomplete' },
  'ssh.ppk_key_type': { zh: '不支持的 PuTTY 密钥类型: {name}', en: 'Unsupported PuTTY key type: {name}' },
  'ssh.ppk_cipher': { zh: '不支持的 PuTTY 加密方式: {name}', en: 'Unsupported PuTTY encryption: {name}' },
  'ssh.ppk_wrong_passphrase': {
    zh: '口令错误，或 PuTTY 私钥文件已损坏（MAC 校验失败）',
    en: 'Wrong passphrase, or the PuTTY key file is damaged (MAC check failed)',
  },
  'ssh.ppk_damaged': {
    zh: 'PuTTY 私钥文件已损坏（MAC 校验失败）',
    en: 'The PuTTY key file is damaged (MAC check failed)',
  },
  'ssh.credential_unread': {
    zh: '读取已保存的凭据失败: {reason}',
    en: 'Could not read the saved credentials: {reason}',
  },
  'ssh.fingerprint_changed': {
    zh: '服务器指纹发生变化，已停止自动重连（疑似中间人攻击，请手动确认）',
    en: "The server's fingerprint changed, so automatic reconnection stopped (possibly an attack in the middle; confirm it yourself)",
  },
  'ssh.not_connected': { zh: 'Remote host {host} 未连接', en: 'Remote host {host} is not connected' },
  'ssh.channel_timed_out': {
    zh: '打开 SSH 会话通道超时（{seconds}s）：连接可能已失效。已丢弃该连接，请重新连接。',
    en: 'Opening an SSH session channel timed out ({seconds}s): the connection may be dead. It was dropped; connect again.',
  },
  'ssh.channels_busy': {
    zh: 'SSH 会话通道繁忙：这条连接上同时打开的会话已达上限（{count} 个），请稍后重试。',
    en: 'The SSH channels are busy: this connection has its most sessions open at once ({count}). Try again shortly.',
  },
  'ssh.session_cap_kept': {
    zh: '服务器拒绝开新的 SSH 会话通道（{reason}）。通常是这条连接上的会话数触到了远程 sshd 的 MaxSessions 上限（默认 10）。连接仍可用，请稍后重试；若频繁出现，可在远程 /etc/ssh/sshd_config 调大 MaxSessions 后 reload sshd。',
    en: "The server refused a new SSH session channel ({reason}). Usually this connection's sessions reached the remote sshd's MaxSessions (10 by default). The connection still works; try again shortly. If it keeps happening, raise MaxSessions in the remote /etc/ssh/sshd_config and reload sshd.",
  },
  'ssh.session_cap_dropped': {
    zh: '服务器拒绝开新的 SSH 会话通道（{reason}）。通常是这条连接上的会话数触到了远程 sshd 的 MaxSessions 上限（默认 10）。已丢弃该连接，请重试；若频繁出现，可在远程 /etc/ssh/sshd_config 调大 MaxSessions 后 reload sshd。',
    en: "The server refused a new SSH session channel ({reason}). Usually this connection's sessions reached the remote sshd's MaxSessions (10 by default). The connection was dropped; try again. If it keeps happening, raise MaxSessions in the remote /etc/ssh/sshd_config and reload sshd.",
  },
  'ssh.channel_prohibited': {
    zh: '服务器管理策略禁止开这个通道（{reason}）。请检查远程 sshd_config 是否限制了会话/转发。',
    en: "The server's policy forbids this channel ({reason}). Check whether the remote sshd_config limits sessions or forwarding.",
  },
  'ssh.server_short': {
    zh: '服务器资源不足，暂时无法开新通道（{reason}）。请稍后重试，或检查远程内存/进程数限制。',
    en: 'The server is short of resources and cannot open a channel now ({reason}). Try again later, or check its memory and process limits.',
  },
  'ssh.connection_dead': {
    zh: 'SSH 连接已失效（{reason}）。已丢弃该连接，请重新连接。',
    en: 'The SSH connection is dead ({reason}). It was dropped; connect again.',
  },
  'ssh.channel_failed': { zh: 'channel_open_session 失败: {reason}', en: 'Opening a session channel failed: {reason}' },
  'ssh.exec_failed': { zh: 'exec 失败: {reason}', en: 'Running the command failed: {reason}' },
  'ssh.pty_failed': { zh: 'request_pty 失败: {reason}', en: 'Asking for a terminal failed: {reason}' },
  'ssh.payload_failed': {
    zh: '写入远程文件内容失败: {reason}',
    en: "Could not send the remote file's content: {reason}",
  },
  'ssh.payload_eof_failed': {
    zh: '关闭远程写入流失败: {reason}',
    en: 'Could not close the remote write stream: {reason}',
  },
  'ssh.command_too_long': {
    zh: '命令行过长 ({size} bytes > {limit} KB)：SSH 命令行有 execve/传输层硬上限，超过会让服务端判定连接损坏并断开整条连接。大内容请改用 write_remote_file（走通道数据流）。',
    en: 'The command line is too long ({size} bytes > {limit} KB): SSH command lines have a hard limit, and past it the server takes the connection for broken and drops it. Send large content as a file write instead.',
  },
  'ssh.exec_timed_out': { zh: '远程命令超时（{seconds}s），已中止', en: 'The remote command timed out ({seconds}s) and was stopped' },
  'ssh.output_too_large': {
    zh: '远程命令输出过大（超过 {limit} bytes），已中止读取',
    en: "The remote command's output is too large (over {limit} bytes); reading stopped",
  },
  'ssh.file_too_large': {
    zh: '远程文件过大 ({size} bytes > {limit} MB)',
    en: 'The remote file is too large ({size} bytes > {limit} MB)',
  },
  'ssh.file_missing': { zh: '远程文件不存在: {path}', en: 'The remote file does not exist: {path}' },
  'ssh.read_cut': {
    zh: '远程读取 {path} 未收到退出码：SSH 连接在传输过程中断开，内容不完整',
    en: 'Reading {path} on the host got no exit code: the SSH connection broke during the transfer and the content is incomplete',
  },
  'ssh.read_failed': { zh: '远程读取失败 (exit={code})：{reason}', en: 'Reading on the host failed (exit={code}): {reason}' },
  'ssh.base64_failed': { zh: 'base64 解码失败: {reason}', en: 'base64 decoding failed: {reason}' },
  'ssh.not_utf8': {
    zh: '文件不是有效 UTF-8: invalid utf-8 sequence at byte {offset}',
    en: 'The file is not valid UTF-8: invalid UTF-8 sequence at byte {offset}',
  },
  'ssh.content_too_large': {
    zh: '内容过大 ({size} bytes > {limit} MB)',
    en: 'The content is too large ({size} bytes > {limit} MB)',
  },
  'ssh.write_cut': {
    zh: '远程写入 {path} 未收到退出码：SSH 连接在写入过程中断开，文件未写入',
    en: 'Writing {path} on the host got no exit code: the SSH connection broke during the write and the file was not written',
  },
  'ssh.write_failed': { zh: '远程写入失败 (exit={code})：{reason}', en: 'Writing on the host failed (exit={code}): {reason}' },
  'ssh.env_probe_timed_out': {
    zh: '远程环境探测超时（{seconds}s）。常见原因：远端某个 CLI 的 --version 卡死，且该主机没有 timeout 命令可供掐断。可先在远端手动执行 `claude --version` 等逐个排查。',
    en: "Probing the host's environment timed out ({seconds}s). Usually a tool's --version hangs there and the host has no timeout command to cut it off. Run `claude --version` and the others on the host one by one to find it.",
  },
  'ssh.no_sftp': {
    zh: '请求 sftp 子系统失败（远端可能未启用 Subsystem sftp）: {reason}',
    en: 'The SFTP subsystem was refused (the host may not enable Subsystem sftp): {reason}',
  },
  'ssh.sftp_failed': { zh: '建立 SFTP 会话失败: {reason}', en: 'Could not start an SFTP session: {reason}' },
  'ssh.bad_mode': {
    zh: '权限格式不正确：{mode}（应为 3-4 位八进制，如 755）',
    en: 'Not a valid permission: {mode} (3 or 4 octal digits, such as 755)',
  },
  'ssh.resolve_failed': { zh: '解析远程路径失败 {path}: {reason}', en: 'Could not resolve the remote path {path}: {reason}' },
  'ssh.list_failed': { zh: '读取远程目录失败 {path}: {reason}', en: 'Could not read the remote folder {path}: {reason}' },
  'ssh.attrs_failed': {
    zh: '读取远端文件属性失败 {path}: {reason}',
    en: "Could not read the remote file's attributes {path}: {reason}",
  },
  'ssh.chmod_failed': { zh: '修改权限失败 {path}: {reason}', en: 'Could not change the permissions of {path}: {reason}' },
  'ssh.name_has_separator': { zh: '名称不能包含路径分隔符', en: 'The name must not contain a path separator' },
  'ssh.rename_failed': { zh: '远端重命名失败: {reason}', en: 'Renaming on the host failed: {reason}' },
  'ssh.dir_name_has_separator': { zh: '目录名不能包含路径分隔符', en: 'The folder name must not contain a path separator' },
  'ssh.mkdir_failed': { zh: '远端创建目录失败 {path}: {reason}', en: 'Could not create the remote folder {path}: {reason}' },
  'ssh.remove_failed': { zh: '远端删除文件失败 {path}: {reason}', en: 'Could not delete the remote file {path}: {reason}' },
  'ssh.too_many_entries': { zh: '目录项过多（超过 {limit} 项）', en: 'The folder has too many entries (over {limit})' },
  'ssh.remote_stat_failed': {
    zh: '读取远端文件信息失败 {path}: {reason}',
    en: 'Could not read the remote file information {path}: {reason}',
  },
  'ssh.remote_open_failed': { zh: '打开远端文件失败 {path}: {reason}', en: 'Could not open the remote file {path}: {reason}' },
  'ssh.local_dir_failed': { zh: '创建本地目录失败: {reason}', en: 'Could not create the local folder: {reason}' },
  'ssh.local_create_failed': {
    zh: '创建本地文件失败 {path}: {reason}',
    en: 'Could not create the local file {path}: {reason}',
  },
  'ssh.remote_read_failed': { zh: '读取远端文件失败: {reason}', en: 'Could not read the remote file: {reason}' },
  'ssh.local_write_failed': { zh: '写入本地失败: {reason}', en: 'Could not write locally: {reason}' },
  'ssh.download_overran': {
    zh: '远端文件超出其声明的大小 {size} 字节，已停止下载',
    en: 'The remote file grew past its announced size of {size} bytes; the download stopped',
  },
  'ssh.local_flush_failed': { zh: '刷新本地写入失败: {reason}', en: 'Could not flush the local write: {reason}' },
  'ssh.local_rename_failed': {
    zh: '重命名本地临时文件失败: {reason}',
    en: 'Could not rename the local temporary file: {reason}',
  },
  'ssh.local_stat_failed': {
    zh: '读取本地文件信息失败 {path}: {reason}',
    en: 'Could not read the local file information {path}: {reason}',
  },
  'ssh.local_open_failed': { zh: '打开本地文件失败 {path}: {reason}', en: 'Could not open the local file {path}: {reason}' },
  'ssh.remote_create_failed': {
    zh: '远端创建文件失败 {path}: {reason}',
    en: 'Could not create the remote file {path}: {reason}',
  },
  'ssh.local_read_failed': { zh: '读取本地文件失败: {reason}', en: 'Could not read the local file: {reason}' },
  'ssh.remote_write_failed': { zh: '写入远端失败: {reason}', en: 'Could not write on the host: {reason}' },
  'ssh.remote_flush_failed': { zh: '刷新远端写入失败: {reason}', en: 'Could not flush the remote write: {reason}' },
  'ssh.remote_rename_temp_failed': {
    zh: '重命名远端临时文件失败: {reason}',
    en: 'Could not rename the remote temporary file: {reason}',
  },
  'ssh.socks_bind_failed': { zh: '绑定本地 SOCKS 端口失败: {reason}', en: 'Could not bind the local SOCKS port: {reason}' },
  'ssh.socks_port_failed': { zh: '读取本地 SOCKS 端口失败: {reason}', en: 'Could not read the local SOCKS port: {reason}' },
  'ssh.socks_timeout': { zh: 'SOCKS 握手超时', en: 'The SOCKS handshake timed out' },
  'ssh.socks_read_failed': { zh: '读取失败: {cause}', en: 'Reading failed: {cause}' },
  'ssh.socks_early_eof': { zh: '读取失败: early eof', en: 'Reading failed: the connection ended early (early eof)' },
  'ssh.pipe_ended': { zh: '管道结束: {cause}', en: 'The tunnel ended: {cause}' },
  'ssh.socks_remote_failed': {
    zh: '远端连接 {host}:{port} 失败: {cause}',
    en: 'Connecting to {host}:{port} on the remote side failed: {cause}',
  },
};

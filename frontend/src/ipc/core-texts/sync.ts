// The sync file, its password envelope, WebDAV and shared profiles (src/sync/). The server's own
// words in {body} and {reason} stay as it said them.
import type { SaidTable } from '../core-texts';

export const sync: SaidTable = {
  'sync.need_password': {
    zh: '该同步文件已加密，请输入同步密码',
    en: 'This sync file is encrypted; enter the sync password',
  },
  'sync.plaintext_pull': {
    zh: '已填写同步密码，但同步文件未加密：文件可能已被替换，已拒绝读取（确认使用明文文件请清空同步密码）',
    en: 'A sync password is set but the sync file is not encrypted: it may have been swapped, so it was not read (to use a plain file, clear the sync password)',
  },
  'sync.plaintext_downgrade': {
    zh: '云端现有数据是加密的，本次推送未填同步密码，覆盖后将变成明文',
    en: 'The data in the cloud is encrypted and this push has no sync password: overwriting it would leave it in plain text',
  },
  'sync.password_empty': { zh: '同步密码不能为空', en: 'The sync password must not be empty' },
  'sync.encrypt_failed': { zh: '加密失败: {reason}', en: 'Encryption failed: {reason}' },
  'sync.kdf_failed': { zh: '密钥派生失败: {reason}', en: 'Key derivation failed: {reason}' },
  'sync.bad_file': { zh: '同步文件格式错误: {reason}', en: 'The sync file is malformed: {reason}' },
  'sync.not_encrypted': { zh: '不是加密的同步文件', en: 'Not an encrypted sync file' },
  'sync.bad_version': { zh: '不支持的同步格式版本 {version}', en: 'Unsupported sync format version {version}' },
  'sync.bad_algorithm': { zh: '不支持的加密算法/派生算法', en: 'Unsupported encryption or key derivation' },
  'sync.wrong_password': {
    zh: '解密失败：密码错误或数据已损坏',
    en: 'Decryption failed: the password is wrong or the data is damaged',
  },
  'sync.auth_failed': { zh: '认证失败，请检查用户名和密码', en: 'Authentication failed; check the user name and password' },
  'sync.plain_http': {
    zh: 'WebDAV 地址使用明文 http，用户名和密码会以明文发送；请改用 https，或在设置中明确允许 http（sync.webdavAllowHttp）',
    en: 'The WebDAV address uses plain http, which would send the user name and password in clear; use https, or allow http explicitly in the settings (sync.webdavAllowHttp)',
  },
  'sync.no_remote_data': {
    zh: '云端暂无同步数据。如果是首次使用，请先「推送」将本地数据上传到云端；如果文件夹不存在，请先在 WebDAV 服务（如坚果云 / 飞牛 NAS 等）中手动创建',
    en: 'There is no sync data in the cloud yet. The first time, push to upload the local data; if the folder does not exist, create it in the WebDAV service (such as Jianguoyun or a NAS) first',
  },
  'sync.download_failed': { zh: '下载失败，服务器返回 {status}', en: 'The download failed; the server answered {status}' },
  'sync.folder_unmade': {
    zh: '自动创建云端文件夹失败，服务器返回 {status}。请手动在 WebDAV 服务中创建该文件夹后重试',
    en: 'Creating the cloud folder failed; the server answered {status}. Create the folder in the WebDAV service and try again',
  },
  'sync.connect_failed': { zh: '连接失败，服务器返回 {status}', en: 'The connection failed; the server answered {status}' },
  'sync.folder_missing': {
    zh: '云端文件夹不存在，无法上传同步数据。请先在 WebDAV 服务（如坚果云 / 飞牛 NAS 等）中手动创建该文件夹，然后重试',
    en: 'The cloud folder does not exist, so the sync data cannot be uploaded. Create the folder in the WebDAV service (such as Jianguoyun or a NAS) and try again',
  },
  'sync.upload_failed': { zh: '上传失败 ({status}): {body}', en: 'The upload failed ({status}): {body}' },
  'sync.remote_unparsed': { zh: '解析云端数据失败: {reason}', en: 'Could not read the data in the cloud: {reason}' },
  'sync.secrets_unreadable': {
    zh: '有 {count} 项密钥无法解密（.secret_key 缺失或不匹配），已停止导出，以免同步文件带着空密钥覆盖其他设备',
    en: "{count} secrets cannot be decrypted (.secret_key is missing or does not match), so the export stopped rather than overwrite other devices' keys with empty ones",
  },
  'sync.write_failed': { zh: '写入文件失败: {reason}', en: 'Could not write the file: {reason}' },
  'sync.read_failed': { zh: '读取文件失败: {reason}', en: 'Could not read the file: {reason}' },
  'sync.nothing_to_share': { zh: '未找到要分享的档案', en: 'No profile to share was found' },
  'sync.share_empty': { zh: '内容为空', en: 'The content is empty' },
  'sync.share_not_json': { zh: '不是有效的 JSON: {reason}', en: 'Not valid JSON: {reason}' },
  'sync.share_unknown': { zh: '无法识别的 JSON 格式: {reason}', en: 'Unrecognised JSON format: {reason}' },
  'sync.share_version': {
    zh: '不支持的协议版本 v{version}，本应用支持 v1',
    en: 'Unsupported format version v{version}; this application supports v1',
  },
  'sync.data_unparsed': { zh: '解析同步数据失败: {reason}', en: 'Could not read the sync data: {reason}' },
  'sync.nonce_length': { zh: 'nonce 长度错误', en: 'The nonce has the wrong length' },
  'sync.plain_not_utf8': { zh: '明文不是合法 UTF-8: 第 {byte} 字节起的序列无效', en: 'The decrypted text is not valid UTF-8 from byte {byte} on' },
  'sync.share_envelope_unparsed': { zh: '解析 ai.profile envelope 失败: {reason}', en: 'Could not read the shared profile: {reason}' },
  'sync.share_bundle_unparsed': { zh: '解析 ai.profile.bundle 失败: {reason}', en: 'Could not read the shared profile bundle: {reason}' },
};

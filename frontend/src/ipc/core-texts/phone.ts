// The phone gateway's security self-check and the machine's addresses (src/phone/security_audit.cpp).
import type { SaidTable } from '../core-texts';

export const phone: SaidTable = {
  'phone.check.running': { zh: '远程网关运行状态', en: 'Remote gateway' },
  'phone.check.stopped': { zh: '未运行', en: 'Not running' },
  'phone.check.stopped_detail': {
    zh: '网关停止时下方部分检查（如端口冲突）会被跳过。',
    en: 'While the gateway is stopped, some checks below (such as port conflicts) are skipped.',
  },
  'phone.check.running_at': { zh: '运行中 ({host}:{port})', en: 'Running ({host}:{port})' },
  'phone.check.auth': { zh: '鉴权配置', en: 'Authentication' },
  'phone.check.gateway_stopped': { zh: '网关未运行', en: 'The gateway is not running' },
  'phone.check.auth_stopped_detail': {
    zh: '启动后再次自检以验证 token / 设备配对状态。',
    en: 'Start it and run the check again to verify the token and paired devices.',
  },
  'phone.check.weak_token': { zh: "legacy token 含弱关键词 '{word}'", en: "The legacy token contains the weak word '{word}'" },
  'phone.check.weak_token_detail': {
    zh: '检测到旧版静态 token，且为测试值。建议停止网关→重启后清掉 token，改用配对协议。',
    en: 'An old static token with a test value is in use. Stop the gateway, clear the token on restart and pair devices instead.',
  },
  'phone.check.legacy_and_paired': { zh: 'legacy 静态 token + {count} 台已配对', en: 'Legacy static token + {count} paired' },
  'phone.check.legacy_and_paired_detail': {
    zh: '当前同时启用 legacy 静态 token 和配对协议。新设计推荐只用配对协议（per-device、可吊销）。',
    en: 'Both a legacy static token and pairing are enabled. Pairing alone (per device, revocable) is recommended.',
  },
  'phone.check.paired': { zh: '{count} 台已配对设备（per-device token）', en: 'Paired devices: {count} (per-device tokens)' },
  'phone.check.none_paired': { zh: '暂无已配对设备', en: 'No paired devices yet' },
  'phone.check.none_paired_detail': {
    zh: '网关已启动但没任何设备配对，所有保护接口都会返回 401。点下方「开始配对」加第一台手机。',
    en: 'The gateway is running but no device is paired, so every protected route answers 401. Press “Pair a phone” below to add the first one.',
  },
  'phone.check.tls': { zh: '公网传输加密', en: 'Encryption on the public address' },
  'phone.check.no_public_url': { zh: '未填写 publicUrl', en: 'No public URL set' },
  'phone.check.no_public_url_detail': {
    zh: '移动端无法生成正确的连接配置。',
    en: 'The phone cannot be given a correct connection setting.',
  },
  'phone.check.tls_on': { zh: 'publicUrl 使用 HTTPS / WSS', en: 'The public URL uses HTTPS / WSS' },
  'phone.check.tls_off': { zh: 'publicUrl 未走 TLS', en: 'The public URL does not use TLS' },
  'phone.check.tls_off_detail': {
    zh: '移动端 fetch / WebSocket 会用明文，Token 与 PTY 内容会被中间人窃取。请改成 https:// (frp 边缘 TLS)。',
    en: "The phone's requests and WebSocket go in clear text: tokens and terminal contents can be read on the way. Use https:// (TLS at the frp edge).",
  },
  'phone.check.failures': { zh: '近 24h 鉴权异常', en: 'Authentication failures in the last 24 h' },
  'phone.check.query_failed': { zh: '查询失败', en: 'Query failed' },
  'phone.check.db_error': { zh: 'DB 错误: {reason}', en: 'Database error: {reason}' },
  'phone.check.times': { zh: '{count} 次', en: '{count} times' },
  'phone.check.many_failures': {
    zh: '24h 内 {count} 次鉴权异常，疑似正在被扫描或暴力破解。请重置 Token、检查 frp 配置。',
    en: '{count} authentication failures in 24 h: likely a scan or a brute-force attempt. Reset the token and check the frp setup.',
  },
  'phone.check.some_failures': {
    zh: '24h 内 {count} 次鉴权异常。少量失败常见（手机端 token 配错），但若持续上升需注意。',
    en: '{count} authentication failures in 24 h. A few are common (a wrong token on the phone); watch whether they keep rising.',
  },
  'phone.check.lockouts': { zh: '近 5 分钟熔断', en: 'Lock-outs in the last 5 minutes' },
  'phone.check.locked': { zh: '{count} 次锁定触发', en: '{count} lock-outs' },
  'phone.check.locked_detail': {
    zh: '正在被持续试探。建议立刻在托盘里点「远程访问 → 紧急停止远程访问」，重置 Token 后再启动。',
    en: 'Someone keeps probing. Use the tray\'s emergency stop of remote access now, reset the token, then start again.',
  },
  'phone.check.no_lockouts': { zh: '无活动锁定', en: 'No active lock-out' },
  'phone.check.ports': { zh: '端口扫描', en: 'Port scan' },
  'phone.check.no_ports': { zh: '未发现其他常见服务监听', en: 'No other common service is listening' },
  'phone.check.no_ports_detail': {
    zh: '已扫描 14 个常见开发/数据库端口（不含远程网关自身）。',
    en: 'Scanned 14 common development and database ports (not the gateway itself).',
  },
  'phone.check.few_ports': { zh: '{count} 个其他服务正在监听', en: '{count} other services are listening' },
  'phone.check.few_ports_detail': {
    zh: '本机这些端口在监听: {ports}\n若远程网关绑 0.0.0.0 且这些服务也绑 0.0.0.0，它们也会随你的反向代理一同对外暴露。\n建议关闭不需要的 dev server 或将它们绑到 127.0.0.1。',
    en: 'These ports listen on this machine: {ports}\nIf the gateway and these services listen on 0.0.0.0, your reverse proxy exposes them too.\nStop the dev servers you do not need or bind them to 127.0.0.1.',
  },
  'phone.check.many_ports': { zh: '{count} 个其他服务在监听', en: '{count} other services listen' },
  'phone.check.many_ports_detail': {
    zh: '本机这些端口在监听: {ports}\n数量较多，请逐个确认是否需要。开发期间常见但不建议在公网暴露环境保留。',
    en: 'These ports listen on this machine: {ports}\nThat is many: check each one. Common while developing, but not advisable where the machine is reachable from the internet.',
  },
  'phone.check.bind': { zh: '监听地址', en: 'Listening address' },
  'phone.check.loopback_only': { zh: '仅本机监听 (127.0.0.1)', en: 'This machine only (127.0.0.1)' },
  'phone.check.loopback_only_detail': {
    zh: '本机反向代理（frp / cloudflared / nginx 等）仍能正常转发；局域网直连会被拒绝，攻击面最小。',
    en: 'A reverse proxy on this machine (frp, cloudflared, nginx, …) still forwards; direct LAN connections are refused, the smallest exposure.',
  },
  'phone.check.all_interfaces': { zh: '0.0.0.0 — 局域网内任意机器可直连', en: '0.0.0.0 — any machine on the LAN can connect' },
  'phone.check.all_interfaces_detail': {
    zh: '若你只用本机反代到公网，无需局域网直连，建议在远程访问设置改绑 127.0.0.1。',
    en: 'If you only reach it through a reverse proxy on this machine, bind it to 127.0.0.1 in the remote access settings.',
  },
  'phone.check.one_address': { zh: '绑特定 IP: {host}', en: 'Bound to one address: {host}' },
  'phone.address.lan_v4': { zh: '局域网 IPv4（同 Wi-Fi 直连）', en: 'LAN IPv4 (direct on the same Wi-Fi)' },
  'phone.address.cgnat': {
    zh: '自定义网络段 ⚠️（仅当对端接入同一网络时可达，不通用）',
    en: 'Private overlay range, take care: reachable only from devices on the same network',
  },
  'phone.address.public_v4': {
    zh: '公网 IPv4 ⚠️（无 NAT 保护，请确认防火墙配置）',
    en: 'Public IPv4, take care: no NAT in front, check the firewall',
  },
  'phone.address.lan_v6': { zh: '局域网 IPv6（fc00::/7）', en: 'LAN IPv6 (fc00::/7)' },
  'phone.address.public_v6': {
    zh: '公网 IPv6 ⚠️（路由可达，建议防火墙双重保护）',
    en: 'Public IPv6, take care: routable, keep a firewall in front',
  },
  'phone.address.unlisted': { zh: '枚举本机网卡失败: {reason}', en: "Could not list this machine's network interfaces: {reason}" },
  'phone.bind_failed': { zh: '绑定 {address} 失败: {cause}', en: 'Could not listen on {address}: {cause}' },
};

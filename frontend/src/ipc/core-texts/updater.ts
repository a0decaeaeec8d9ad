// Application updates: the check, the download sources, the download and the verified install
// (src/updater/). The servers' and the installer's own words in {reason} stay as they said them.
import type { SaidTable } from '../core-texts';

export const updater: SaidTable = {
  'updater.signature_bad': {
    zh: '更新包签名校验不通过（文件可能损坏或被篡改）：{reason}',
    en: "The update package's signature does not verify (the file may be damaged or altered): {reason}",
  },
  'updater.comment_mismatch': {
    zh: '更新包签名的可信注释「{comment}」没有写明版本 {version}，不是这次公布的安装包',
    en: "The signature's trusted comment \"{comment}\" does not name version {version}, so it is not the announced package",
  },
  'updater.installer_failed': { zh: '安装程序退出码 {code}：{reason}', en: 'The installer exited with {code}: {reason}' },
  'updater.no_appimage': {
    zh: '找不到正在运行的 AppImage（APPIMAGE 未设置）',
    en: 'The running AppImage cannot be found (APPIMAGE is not set)',
  },
  'updater.source_build': {
    zh: '这是从源码构建的版本，没有安装包类型，无法自动安装更新',
    en: 'This is a build from source with no package type, so updates cannot be installed automatically',
  },
  'updater.not_downloaded': { zh: '更新包尚未下载完成，无法安装', en: 'The update has not finished downloading, so it cannot be installed' },
  'updater.path_lost': { zh: '更新包路径丢失，请重新下载', en: "The update package's path was lost; download it again" },
  'updater.no_pubkey': {
    zh: '{file} 缺少 plugins.updater.pubkey，无法校验更新包签名',
    en: "{file} has no plugins.updater.pubkey, so the package's signature cannot be checked",
  },
  'updater.record_gone': {
    zh: '拿不到更新信息（rid={rid}，可能已被释放）：{reason}',
    en: 'The update information is gone (rid={rid}, it may have been released): {reason}',
  },
  'updater.no_install': { zh: '这个更新没有安装操作', en: 'This update has no install step' },
  'updater.bad_package_version': { zh: '更新包的版本号无效：{version}', en: "The update package's version is not valid: {version}" },
  'updater.downgrade': {
    zh: '更新包版本 {version} 低于当前版本 {current}，不会降级安装；确需降级请明确选择降级',
    en: 'The package version {version} is older than the running {current}, so it is not installed; choose a downgrade explicitly if you mean it',
  },
  'updater.probe_no_answer': { zh: '连接失败：没有响应', en: 'Connection failed: no answer' },
  'updater.probe_failed': { zh: '连接失败：{reason}', en: 'Connection failed: {reason}' },
  'updater.manifest_not_object': { zh: '更新清单不是 JSON 对象', en: 'The update manifest is not a JSON object' },
  'updater.manifest_long_version': {
    zh: '更新清单的版本号过长（{bytes} 字节，最多 {max} 字节），不是有效版本',
    en: "The update manifest's version is too long ({bytes} bytes, at most {max}): it is not a version",
  },
  'updater.manifest_bad_version': { zh: '更新清单的版本号无效：{version}', en: "The update manifest's version is not valid: {version}" },
  'updater.manifest_platform_incomplete': {
    zh: '更新清单中平台 {platform} 缺少 url 或 signature',
    en: 'The platform {platform} in the update manifest has no url or signature',
  },
  'updater.manifest_no_platform': {
    zh: '更新清单中没有本平台（{platform}）的安装包',
    en: 'The update manifest has no package for this platform ({platform})',
  },
  'updater.no_endpoints': { zh: '没有配置更新地址', en: 'No update address is configured' },
  'updater.endpoint_status': { zh: '{url} 返回 HTTP {status}', en: '{url} answered HTTP {status}' },
  'updater.endpoint_not_json': { zh: '{url} 返回的不是 JSON', en: '{url} did not answer JSON' },
  'updater.no_manifest': { zh: '拿不到有效的更新清单：{reason}', en: 'No valid update manifest could be fetched: {reason}' },
  'updater.no_cache_dir': {
    zh: '拿不到应用缓存目录：没有找到用户主目录',
    en: "The application's cache folder is unknown: the home folder was not found",
  },
  'updater.no_such_source': {
    zh: '下载源 #{index} 不存在（当前共 {count} 个源）',
    en: 'Download source #{index} does not exist (there are {count})',
  },
  'updater.cache_dir_failed': { zh: '创建更新缓存目录失败：{reason}', en: 'Could not create the update cache folder: {reason}' },
  'updater.too_large': {
    zh: '更新包过大（{size} 字节，上限 {limit} 字节），不是本应用的安装包',
    en: "The update package is too large ({size} bytes, at most {limit}); it is not this application's package",
  },
  'updater.cache_mismatch': {
    zh: '本地缓存与下载源不匹配，已清理，请重新下载',
    en: 'The local cache did not match the download source and was cleared; download again',
  },
  'updater.resume_unopened': { zh: '打开续传文件失败：{reason}', en: 'Could not open the file to resume: {reason}' },
  'updater.file_uncreated': { zh: '创建下载文件失败：{reason}', en: 'Could not create the download file: {reason}' },
  'updater.file_unwritten': { zh: '写入更新文件失败：{reason}', en: 'Could not write the update file: {reason}' },
  'updater.source_unreachable': { zh: '连接下载源失败：{reason}', en: 'Could not reach the download source: {reason}' },
  'updater.interrupted': { zh: '下载中断：{reason}', en: 'The download was interrupted: {reason}' },
  'updater.file_unflushed': { zh: '刷写更新文件失败：{reason}', en: 'Could not flush the update file: {reason}' },
  'updater.incomplete': {
    zh: '下载不完整（{done}/{total} 字节），源可能中途断流，可换用备用源重试',
    en: 'The download is incomplete ({done}/{total} bytes): the source may have broken off; try another source',
  },
  'updater.no_sources': { zh: '没有可用的下载源', en: 'No download source is available' },
  'updater.all_failed': { zh: '所有下载源都失败了（{reasons}）', en: 'Every download source failed ({reasons})' },
};

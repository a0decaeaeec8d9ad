// Project tasks: their records, ports and the project scan (src/project_task/). The names the
// scan gives are stored as said and shown through this table.
import type { SaidTable } from '../core-texts';

export const projectTask: SaidTable = {
  'project_task.bad_port': { zh: '端口号无效', en: 'Not a valid port' },
  'project_task.port_is_ours': {
    zh: '端口 {port} 被本应用自身占用，已拒绝终止',
    en: 'Port {port} is held by this application itself, so nothing was ended',
  },
  'project_task.missing': { zh: '项目任务 {id} 不存在', en: 'Project task {id} does not exist' },
  'project_task.project_empty': { zh: 'project_path 不能为空', en: 'The project path must not be empty' },
  'project_task.name_empty': { zh: 'name 不能为空', en: 'The name must not be empty' },
  'project_task.command_empty': { zh: 'command 不能为空', en: 'The command must not be empty' },
  'project_task.not_folder': { zh: '不是有效目录: {path}', en: 'Not a folder: {path}' },
  'project_task.port_hint_range': {
    zh: '列 port_hint 的值 {port} 超出 u16 范围',
    en: 'The stored port {port} is outside 0–65535',
  },
  'project_task.inserted_row_missing': {
    zh: '插入项目任务后找不到该行',
    en: 'The project task just added could not be found',
  },
  'project_task.build_and_start': { zh: '构建 + 启动 {program}', en: 'Build + start {program}' },
  'project_task.start_built': { zh: '启动 {program}（已构建）', en: 'Start {program} (built)' },
  'project_task.android_install': {
    zh: '{prefix}android: {module} installDebug (装到设备)',
    en: '{prefix}android: {module} installDebug (install on the device)',
  },
  'project_task.adb_logcat': { zh: '{prefix}adb logcat (实时日志)', en: '{prefix}adb logcat (live log)' },
  'project_task.adb_devices': { zh: '{prefix}adb devices (列出设备)', en: '{prefix}adb devices (list devices)' },
  'project_task.hdc_targets': { zh: '{prefix}hdc list targets (列出设备)', en: '{prefix}hdc list targets (list devices)' },
  'project_task.hdc_hilog': { zh: '{prefix}hdc hilog (实时日志)', en: '{prefix}hdc hilog (live log)' },
  'project_task.start_idea_style': { zh: '启动 {name} (IDEA style)', en: 'Start {name} (IDEA style)' },
  'project_task.start_module': { zh: '启动 {name} · {module}', en: 'Start {name} · {module}' },
};

// Project tasks: their records, ports and the project scan (src/project_task/).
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
};

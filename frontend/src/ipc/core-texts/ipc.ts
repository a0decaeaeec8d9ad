// The dispatcher's refusals of a call whose arguments do not decode (src/ipc/texts.cpp); the
// decoder's own text is the cause. The English texts keep the wording pages and peers know.
import type { SaidTable } from '../core-texts';

export const ipc: SaidTable = {
  'ipc.invalid_args': { zh: '命令 `{command}` 的参数 `{key}` 无效: {cause}', en: 'invalid args `{key}` for command `{command}`: {cause}' },
  'ipc.missing_key': { zh: '命令 {command} 缺少必需的参数 {key}', en: 'command {command} missing required key {key}' },
  'ipc.bytes_payload': {
    zh: '命令 {command} 的参数 {key} 需要一个值，但这次调用传的是字节数据',
    en: 'command {command} expected a value for key {key} but the IPC call used a bytes payload',
  },
  'ipc.missing_field': { zh: '缺少字段 `{field}`', en: 'missing field `{field}`' },
  'ipc.body_not_json': { zh: '调用的参数不是 JSON', en: 'invalid args: the body is not JSON' },
};

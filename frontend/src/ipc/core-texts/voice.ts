// Voice input: recognition, polish, suggestions, the global shortcuts and text injection
// (src/voice/). The services' own words in {reason} stay as they said them.
import type { SaidTable } from '../core-texts';

export const voice: SaidTable = {
  'voice.polish_off': { zh: 'AI 润色未启用', en: 'AI polish is off' },
  'voice.polish_no_key': { zh: 'AI 润色 API Key 未配置', en: 'AI polish has no API key' },
  'voice.key_empty': { zh: 'API Key 不能为空', en: 'The API key must not be empty' },
  'voice.no_skill': { zh: '未找到内置技能', en: 'The built-in skill was not found' },
  'voice.skill_default': { zh: '润色', en: 'Polish' },
  'voice.skill_default_about': { zh: '去口语化、修错字、补标点、保护技术术语', en: 'Drops filler words, fixes typos, adds punctuation, keeps technical terms' },
  'voice.skill_formal': { zh: '正式书写', en: 'Formal writing' },
  'voice.skill_formal_about': { zh: '改写为商务/邮件正式风格，保护技术术语', en: 'Rewrites in a formal business or e-mail style, keeps technical terms' },
  'voice.skill_translate_en': { zh: '翻译为英文', en: 'Translate into English' },
  'voice.skill_translate_en_about': { zh: '把识别出来的中文翻译成英文', en: 'Translates the recognised Chinese into English' },
  'voice.skill_reply': { zh: '帮我回复', en: 'Reply for me' },
  'voice.skill_reply_about': { zh: '基于用户语音生成回复，适合作为消息回复', en: 'Writes a reply from what you said, ready to send as a message' },
  'voice.suggestions_off': { zh: '下一步建议未启用', en: 'Next-step suggestions are off' },
  'voice.suggestions_no_key': { zh: '下一步建议 API Key 未配置', en: 'Next-step suggestions have no API key' },
  'voice.asr_400': { zh: '请求参数错误（HTTP 400）: {reason}', en: 'The request was malformed (HTTP 400): {reason}' },
  'voice.asr_key_refused': {
    zh: 'API Key 无效或权限不足（HTTP {status}）: {reason}',
    en: 'The API key is not valid or not allowed (HTTP {status}): {reason}',
  },
  'voice.asr_429': { zh: '请求过于频繁（HTTP 429）: {reason}', en: 'Too many requests (HTTP 429): {reason}' },
  'voice.asr_http': { zh: 'DashScope 错误（HTTP {status}）: {reason}', en: 'DashScope error (HTTP {status}): {reason}' },
  'voice.asr_no_choice': { zh: 'DashScope 未返回任何 choice', en: 'DashScope returned no choice' },
  'voice.asr_unknown_provider': { zh: '不支持的 ASR 服务商: {provider}', en: 'Unsupported speech recognition service: {provider}' },
  'voice.asr_off': { zh: 'ASR 未启用', en: 'Speech recognition is off' },
  'voice.asr_no_key': { zh: 'ASR API Key 未配置', en: 'Speech recognition has no API key' },
  'voice.request_failed': { zh: '请求失败: {reason}', en: 'The request failed: {reason}' },
  'voice.key_out_of_range': { zh: 'F{number} 超出范围', en: 'F{number} is out of range' },
  'voice.unknown_key': { zh: '未知按键: {key}', en: 'Unknown key: {key}' },
  'voice.shortcut_empty': { zh: '空快捷键', en: 'The shortcut is empty' },
  'voice.unknown_modifier': { zh: '未知修饰键: {key}', en: 'Unknown modifier: {key}' },
  'voice.no_global_keys': {
    zh: '这个桌面会话不向应用程序提供全局快捷键：请用窗口里的 🎤 按钮说话',
    en: 'This desktop session gives applications no global keys: speak with the 🎤 button in the window',
  },
  'voice.shortcut_failed': { zh: '{shortcut} 注册失败: {reason}', en: '{shortcut} could not be registered: {reason}' },
  'voice.ctrl_failed': { zh: '按下 Ctrl 失败: {reason}', en: 'Pressing Ctrl failed: {reason}' },
  'voice.clipboard_refused': {
    zh: '写入剪贴板失败: 显示拒绝了剪贴板写入',
    en: 'Writing the clipboard failed: the display refused it',
  },
  'voice.bare_modifier': {
    zh: '{shortcut} 是单独的修饰键，不能作为全局快捷键，已跳过注册',
    en: '{shortcut} is a modifier key alone, which cannot be a global shortcut: it was skipped',
  },
  'voice.shortcut_unparsed': { zh: '{shortcut} 解析失败: {reason}', en: '{shortcut} could not be read: {reason}' },
  'voice.audio_empty': { zh: 'audio_base64 不能为空', en: 'No audio was given' },
  'voice.mime_empty': { zh: 'mime 不能为空', en: 'The audio type is missing' },
};

// The desktop pet's packs: import, the pack rules, export and the pet's memories (src/pet_pack/).
import type { SaidTable } from '../core-texts';

export const petPack: SaidTable = {
  'pet_pack.aipet_unparsed': { zh: '.aipet 解析失败: {reason}', en: 'The .aipet file could not be read: {reason}' },
  'pet_pack.bad_asset_name': { zh: '非法素材文件名: {name}', en: 'Not a valid picture file name: {name}' },
  'pet_pack.bad_asset_type': { zh: '不支持的素材类型: {name}', en: 'Unsupported picture type: {name}' },
  'pet_pack.too_large': { zh: '角色包总体积超过 20MB', en: 'The pack is larger than 20 MB' },
  'pet_pack.no_manifest': { zh: '文件夹内缺少 manifest.json', en: 'The folder has no manifest.json' },
  'pet_pack.bad_format': {
    zh: '不支持的素材格式: .{ext}（仅支持图片 / .aipet / 文件夹）',
    en: 'Unsupported format: .{ext} (only pictures, .aipet files and folders)',
  },
  'pet_pack.no_live2d': { zh: 'Live2D 角色暂未支持，敬请期待', en: 'Live2D characters are not supported yet' },
  'pet_pack.unknown_kind': { zh: '未知角色类型: {kind}', en: 'Unknown character kind: {kind}' },
  'pet_pack.name_empty': { zh: '角色名称不能为空', en: "The character's name must not be empty" },
  'pet_pack.asset_too_large': { zh: '素材 {name} 超过单文件上限', en: 'The picture {name} is larger than one file may be' },
  'pet_pack.no_assets': { zh: '角色包内没有有效素材', en: 'The pack has no usable pictures' },
  'pet_pack.too_many_assets': { zh: '角色包素材文件过多', en: 'The pack has too many files' },
  'pet_pack.no_base': { zh: '缺少基础图片: {name}', en: 'The base picture is missing: {name}' },
  'pet_pack.image_needs_base': { zh: 'image 角色需提供 base 或 states', en: 'A picture character needs base or states' },
  'pet_pack.sprite_missing': { zh: 'sprite 角色缺少 sprite 定义', en: 'A sprite character needs its sprite definition' },
  'pet_pack.no_sheet': { zh: '缺少精灵表: {name}', en: 'The sprite sheet is missing: {name}' },
  'pet_pack.source_missing': { zh: '源文件不存在: {path}', en: 'The source file does not exist: {path}' },
  'pet_pack.bad_id': { zh: '非法角色 id', en: 'Not a valid character id' },
  'pet_pack.missing': { zh: '角色不存在: {id}', en: 'The character does not exist: {id}' },
  'pet_pack.memory_empty': { zh: '记忆内容不能为空', en: 'The memory must not be empty' },
  'pet_pack.manifest_unparsed': { zh: 'manifest 解析失败: {reason}', en: 'Could not read the manifest: {reason}' },
  'pet_pack.data_url_malformed': { zh: 'data URL 格式错误', en: 'The data URL is malformed' },
  'pet_pack.asset_undecoded': { zh: '素材解码失败: {reason}', en: 'Could not decode an asset: {reason}' },
  'pet_pack.manifest_missing': { zh: 'manifest 缺失: {reason}', en: 'The pack has no manifest: {reason}' },
  'pet_pack.manifest_unserialised': { zh: 'manifest 序列化失败: {reason}', en: 'Could not serialise the manifest: {reason}' },
  'pet_pack.memory_unsaved': { zh: '记忆创建后读取失败', en: 'The new memory was not found after it was saved' },
};

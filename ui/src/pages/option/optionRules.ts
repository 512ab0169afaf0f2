// The file list's rules, apart from the page: how a kind change is judged, what must be
// assigned before the output run, and how the list comes back from the query.
import type { ExcelData, FileFilter } from '@/host'
import { isDataKind, KIND_ROADS, type DataKind } from '@/state/kinds'

/** From a workbook's path to the kind last chosen for it ("" after it was cleared). */
export type PrevKinds = Record<string, string>

export const LOADING_TEXT = '正在读取文件列表……请稍后……'
export const LIST_REFUSED = '未获取到文件信息，请检查'
export const ERROR_TITLE = '发生错误！'
export const BACK_TEXT = '返回'
export const NO_KIND = '请选择<目标数据表类型>'
export const PATH_WARNING = '请确定是否正确选择类型'
export const KIND_CHANGED = '类型改变，请重新设置对应关系'
export const KIND_TOOLTIP = '请根据文件选择类型,并设置对应关系'
export const MAP_TOOLTIP = '必须正确设置对应关系'
export const PREPARING_TEXT = '请稍后……正在生成数据前准备……'

/** The one filter of the output save dialog. */
export const OUTPUT_FILTERS: FileFilter[] = [{ name: 'Excel 工作簿', extensions: ['xlsx'] }]

/** Progress while an output run goes on; 0 is idle. */
export const RUNNING_PROGRESS = 99.99

/** Words in a workbook's path that belong to another kind than the one chosen. */
export const PATH_WORD_WARNINGS: Record<DataKind, readonly string[]> = {
  科目余额表: ['序时账', '辅助科目'],
  序时账: ['科目余额表', '辅助科目余额', '明细账'],
  辅助科目余额表: ['序时账', '明细账'],
  辅助明细账: ['序时账', '科目余额表'],
}

export interface KindChange {
  /** The path names another kind: ask the user to make sure. */
  warnPath: boolean
  /** A kind was replaced by another: its mapping has to be set again. */
  tellChanged: boolean
  /** The kind whose cleaned table the back end must drop for this path, or null. */
  clearOld: string | null
}

/** What a change of a row's kind from `previous` to `next` ("" for none) calls for. */
export function kindChange(path: string, previous: string, next: string): KindChange {
  const words = isDataKind(next) ? PATH_WORD_WARNINGS[next] : []
  const replaced = previous !== '' && previous !== next
  return {
    warnPath: words.some((word) => path.includes(word)),
    tellChanged: replaced && next !== '',
    clearOld: replaced ? previous : null,
  }
}

/** Why the output run cannot start with the kinds assigned, or null when it can. */
export function outputBlocker(prevKinds: PrevKinds): string | null {
  const kinds = new Set(Object.values(prevKinds))
  if (!kinds.has('科目余额表')) return '科目余额表未检查到设置，请先设置对应关系！'
  if (!kinds.has('序时账')) return '序时账未检查到设置，请先设置对应关系！'
  if (kinds.has('辅助科目余额表') !== kinds.has('辅助明细账')) {
    return '辅助科目余额表、辅助明细账未检查到设置，必须同时存在或不存在，请先设置对应关系！'
  }
  return null
}

/** The mapping page's route name for a row's kind, or null when the row has none. */
export function mappingRoute(kind: string): string | null {
  return isDataKind(kind) ? KIND_ROADS[kind].routeName : null
}

export type FinishEvent = 'change_finish' | 'warring_finish'

export interface FinishBox {
  message: string
  title: string
  type: 'success' | 'warning'
}

export function finishBox(event: FinishEvent, text: string): FinishBox {
  const message = `${text}。确定关闭程序？`
  return event === 'change_finish'
    ? { message, title: '文件转换完成', type: 'success' }
    : { message, title: '警告！有错误', type: 'warning' }
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

const textOr = (value: unknown): string => (typeof value === 'string' ? value : '')

/** The rows handed to a mapping page and back. Text that is not a list of rows gives none;
 * a row without a path cannot be assigned a kind and is left out. */
export function rowsFromQuery(fileTable: string): ExcelData[] {
  const parsed = parseJson(fileTable)
  if (!Array.isArray(parsed)) return []
  return parsed
    .filter(isRecord)
    .flatMap((row) =>
      typeof row.file_path === 'string'
        ? [{ file_path: row.file_path, sheet_name: textOr(row.sheet_name), sheet_type: textOr(row.sheet_type) }]
        : [],
    )
}

/** The previous kinds handed to a mapping page and back; anything but an object of texts gives none. */
export function prevKindsFromQuery(prevValue: string): PrevKinds {
  const parsed = parseJson(prevValue)
  if (!isRecord(parsed)) return {}
  const kinds: PrevKinds = {}
  for (const [path, kind] of Object.entries(parsed)) if (typeof kind === 'string') kinds[path] = kind
  return kinds
}

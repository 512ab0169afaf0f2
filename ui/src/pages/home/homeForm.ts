import type { FormRules } from 'element-plus'
import type { LocationQuery } from 'vue-router'
import { queryText } from '@/state/query'

export interface HomeForm {
  selectType: string
  folderPath: string
}

/** The form starts from the query, so a return from the file list shows the earlier choice. */
export function homeFormFromQuery(query: LocationQuery): HomeForm {
  return { selectType: queryText(query, 'selectType'), folderPath: queryText(query, 'folderPath') }
}

// Only emptiness is checked here; a folder that cannot be listed is reported by the file list.
export const homeRules: FormRules<HomeForm> = {
  selectType: [{ required: true, message: '请选择科目余额表样式', trigger: ['blur', 'change'] }],
  folderPath: [{ required: true, message: '请选择文件所在文件夹', trigger: ['blur', 'change'] }],
}

/** The folder dialog's result: its first folder, or the empty text when it was cancelled. */
export function folderFromDialog(chosen: readonly string[] | null): string {
  return chosen && chosen.length > 0 ? chosen[0] : ''
}

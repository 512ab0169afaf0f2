import type { LocationQuery } from 'vue-router'
import { invoke, LISTED, type ExcelData } from '@/host'
import { queryText } from '@/state/query'
import { LIST_REFUSED, prevKindsFromQuery, rowsFromQuery, type PrevKinds } from './optionRules'

/** A failed listing: the back end's message goes into the error box; a refused call is a toast. */
export type ListFailure = { box: string } | { toast: string }

export interface LoadedList {
  rows: ExcelData[]
  prevKinds: PrevKinds
  failure: ListFailure | null
}

/** The file list of the page's query: listed anew from the folder when the style and folder
 * page sent it, else as the mapping page handed it back. */
export async function loadList(query: LocationQuery): Promise<LoadedList> {
  if (queryText(query, 'inits') !== '1') {
    return {
      rows: rowsFromQuery(queryText(query, 'fileTable')),
      prevKinds: prevKindsFromQuery(queryText(query, 'prevValue')),
      failure: null,
    }
  }
  try {
    const [code, rows, message] = await invoke('get_file_info', { folderPath: queryText(query, 'folderPath') })
    if (code === LISTED) return { rows, prevKinds: {}, failure: null }
    return { rows: [], prevKinds: {}, failure: { box: message } }
  } catch {
    // Refused, or answered with something that is not a listing.
    return { rows: [], prevKinds: {}, failure: { toast: LIST_REFUSED } }
  }
}

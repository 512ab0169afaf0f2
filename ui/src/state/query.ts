// The state that travels between pages in the query string of the page address. Every
// page is built anew from its query, so everything a later page needs is passed on here.
import type { LocationQuery, LocationQueryRaw, RouteLocationRaw } from 'vue-router'

/** A marker per return from a mapping page: "1" a cleaning was started, "0" it was cancelled. */
export type Marker = '0' | '1'

/** A query value as text; a repeated key gives its first value, a missing one the empty text. */
export function queryText(query: LocationQuery, key: string): string {
  const value = query[key]
  if (Array.isArray(value)) return value.find((v): v is string => typeof v === 'string') ?? ''
  return typeof value === 'string' ? value : ''
}

/** A query list: the router gives a one-element list back as a bare text. */
export function queryList(query: LocationQuery, key: string): string[] {
  const value = query[key]
  if (Array.isArray(value)) return value.filter((v): v is string => typeof v === 'string')
  return typeof value === 'string' ? [value] : []
}

export function appendMarker(markers: readonly string[], marker: Marker): string[] {
  return [...markers, marker]
}

/** A finished cleaning takes away one running marker, the last one in the list. */
export function removeRunningMarker(markers: readonly string[]): string[] {
  const at = markers.lastIndexOf('1')
  return at < 0 ? [...markers] : [...markers.slice(0, at), ...markers.slice(at + 1)]
}

export function hasRunningCleaning(markers: readonly string[]): boolean {
  return markers.includes('1')
}

/** Style and folder page to the file list: the folder is listed anew, no cleaning runs. */
export function homeToOption(selectType: string, folderPath: string): RouteLocationRaw {
  return { name: 'Option', query: { selectType, folderPath, inits: '1', backOk: ['0'] } }
}

/** File list back to the style and folder page, which prefills both fields. */
export function optionToHome(query: LocationQuery): RouteLocationRaw {
  return {
    name: 'Home',
    query: { selectType: queryText(query, 'selectType'), folderPath: queryText(query, 'folderPath') },
  }
}

export interface MappingTarget {
  routeName: string
  filePath: string
  sheetName: string
  sheetType: string
  /** JSON text of the file rows with the kinds chosen so far. */
  fileTable: string
  /** JSON text of the object from file path to the kind last chosen for it. */
  prevValue: string
  markers: readonly string[]
}

/** File list to a mapping page. */
export function optionToMapping(query: LocationQuery, target: MappingTarget): RouteLocationRaw {
  return {
    name: target.routeName,
    query: {
      filePath: target.filePath,
      sheetName: target.sheetName,
      selectType: queryText(query, 'selectType'),
      sheetType: target.sheetType,
      fileTable: target.fileTable,
      prevValue: target.prevValue,
      folderPath: queryText(query, 'folderPath'),
      readyed: [...target.markers],
    },
  }
}

/** Mapping page back to the file list, which restores its list from the texts it handed over. */
export function mappingToOption(query: LocationQuery, marker: Marker): RouteLocationRaw {
  const back: LocationQueryRaw = {
    selectType: queryText(query, 'selectType'),
    filePath: queryText(query, 'filePath'),
    inits: '0',
    fileTable: queryText(query, 'fileTable'),
    prevValue: queryText(query, 'prevValue'),
    folderPath: queryText(query, 'folderPath'),
    backOk: appendMarker(queryList(query, 'readyed'), marker),
  }
  return { name: 'Option', query: back }
}

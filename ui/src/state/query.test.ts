import { describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter, type LocationQuery, type RouteLocationRaw } from 'vue-router'
import { defineComponent } from 'vue'
import {
  appendMarker,
  hasRunningCleaning,
  homeToOption,
  mappingToOption,
  optionToHome,
  optionToMapping,
  queryList,
  queryText,
  removeRunningMarker,
} from './query'

describe('markers', () => {
  it.each([
    [['0'], ['0'], false],
    [['0', '1', '0'], ['0', '0'], true],
    [['1', '1'], ['1'], true],
    [['0', '1', '0', '1', '0'], ['0', '1', '0', '0'], true],
    [[], [], false],
  ])('%j: one cleaning end leaves %j; running before: %s', (markers, after, running) => {
    expect(hasRunningCleaning(markers)).toBe(running)
    expect(removeRunningMarker(markers)).toEqual(after)
  })

  it('appends without touching the list it was given', () => {
    const markers = ['0']
    expect(appendMarker(markers, '1')).toEqual(['0', '1'])
    expect(markers).toEqual(['0'])
  })
})

describe('reading the query', () => {
  it.each([
    [{ k: 'v' }, 'v', ['v']],
    [{ k: ['a', 'b'] }, 'a', ['a', 'b']],
    [{ k: [null, 'b'] }, 'b', ['b']],
    [{ k: null }, '', []],
    [{}, '', []],
  ])('%j gives text %j and list %j', (query, text, list) => {
    expect(queryText(query as LocationQuery, 'k')).toBe(text)
    expect(queryList(query as LocationQuery, 'k')).toEqual(list)
  })
})

// The whole road through a real router, so that lists of one marker and JSON texts with
// characters that need escaping arrive as they were sent.
describe('the road between pages', () => {
  const Empty = defineComponent({ render: () => null })
  const router = createRouter({
    history: createMemoryHistory(),
    routes: ['Start', 'Home', 'Option', 'Balance', 'Voucher'].map((name) => ({
      path: name === 'Start' ? '/' : `/${name.toLowerCase()}`,
      name,
      component: Empty,
    })),
  })

  async function go(to: RouteLocationRaw): Promise<LocationQuery> {
    await router.push(to)
    return router.currentRoute.value.query
  }

  it('carries style, folder, list and markers from page to page', async () => {
    const style = '余额分借贷两列'
    const folder = 'C:\\账套 & 数据\\2023?#'
    const onOption = await go(homeToOption(style, folder))
    expect(router.currentRoute.value.path).toBe('/option')
    expect(queryText(onOption, 'inits')).toBe('1')
    expect(queryList(onOption, 'backOk')).toEqual(['0'])

    const fileTable = JSON.stringify([{ file_path: `${folder}\\余额.xlsx`, sheet_name: 'Sheet1', sheet_type: '科目余额表' }])
    const prevValue = JSON.stringify({ [`${folder}\\余额.xlsx`]: '科目余额表' })
    const onMapping = await go(
      optionToMapping(onOption, {
        routeName: 'Balance',
        filePath: `${folder}\\余额.xlsx`,
        sheetName: 'Sheet1',
        sheetType: '科目余额表',
        fileTable,
        prevValue,
        markers: queryList(onOption, 'backOk'),
      }),
    )
    expect(router.currentRoute.value.path).toBe('/balance')
    expect({
      selectType: queryText(onMapping, 'selectType'),
      folderPath: queryText(onMapping, 'folderPath'),
      filePath: queryText(onMapping, 'filePath'),
      sheetName: queryText(onMapping, 'sheetName'),
      sheetType: queryText(onMapping, 'sheetType'),
      readyed: queryList(onMapping, 'readyed'),
    }).toEqual({
      selectType: style,
      folderPath: folder,
      filePath: `${folder}\\余额.xlsx`,
      sheetName: 'Sheet1',
      sheetType: '科目余额表',
      readyed: ['0'],
    })
    expect(JSON.parse(queryText(onMapping, 'fileTable'))).toEqual(JSON.parse(fileTable))

    const backOnOption = await go(mappingToOption(onMapping, '1'))
    expect(queryText(backOnOption, 'inits')).toBe('0')
    expect(queryList(backOnOption, 'backOk')).toEqual(['0', '1'])
    expect(queryText(backOnOption, 'fileTable')).toBe(fileTable)
    expect(queryText(backOnOption, 'prevValue')).toBe(prevValue)
    expect(queryText(backOnOption, 'filePath')).toBe(`${folder}\\余额.xlsx`)

    const onHome = await go(optionToHome(backOnOption))
    expect(onHome).toEqual({ selectType: style, folderPath: folder })
  })
})

import { beforeAll, describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { DATA_KINDS, KIND_ROADS } from '@/state/kinds'
import { mappingToOption, optionToMapping } from '@/state/query'
import { routes } from '.'

describe('route table', () => {
  // The pages load the component kit when first shown; load them once up front so that each
  // case's time is the road's own, even on a busy machine.
  beforeAll(async () => {
    await Promise.all(routes.map((r) => (typeof r.component === 'function' ? (r.component as () => Promise<unknown>)() : null)))
  }, 120_000)

  it('has the seven pages under their paths and names', () => {
    expect(routes.map((r) => [r.path, r.name])).toEqual([
      ['/', 'Start'],
      ['/home', 'Home'],
      ['/option', 'Option'],
      ['/balance', 'Balance'],
      ['/voucher', 'Voucher'],
      ['/auxiliary', 'Auxiliary'],
      ['/subsidiary', 'Subsidiary'],
    ])
  })

  it.each(DATA_KINDS)('the file list reaches the mapping page of %s and comes back', async (kind) => {
    const router = createRouter({ history: createMemoryHistory(), routes })
    await router.push({ name: 'Option', query: { selectType: '余额分借贷两列', folderPath: '/d' } })
    await router.push(
      optionToMapping(router.currentRoute.value.query, {
        routeName: KIND_ROADS[kind].routeName,
        filePath: '/d/a.xlsx',
        sheetName: 'Sheet1',
        sheetType: kind,
        fileTable: '[]',
        prevValue: '{}',
        markers: ['0'],
      }),
    )
    expect(router.currentRoute.value.path).toBe(KIND_ROADS[kind].path)
    await router.push(mappingToOption(router.currentRoute.value.query, '1'))
    expect(router.currentRoute.value.name).toBe('Option')
  })
})

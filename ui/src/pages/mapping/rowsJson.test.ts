import { describe, expect, it } from 'vitest'
import { rowsJson } from './rowsJson'
import type { Cell } from './rules'

describe('rows as JSON text', () => {
  it('writes every kind of cell as the bare writer does', () => {
    const rows: Cell[][] = [['引号"与\\反斜杠', null, true, -0.5, 1e21, '换行\n'], []]
    expect(rowsJson(rows, null)).toBe(JSON.stringify(rows))
  })

  it.each([0, 1, 8191, 8192, 8193, 20000])('%i rows: each row followed by its own cells, rows left as they were', (count) => {
    const rows: Cell[][] = Array.from({ length: count }, (_r, i) => [i, `第${i}行`])
    const before = JSON.stringify(rows)
    const text = rowsJson(rows, (row, i) => [row[0] === i ? `月${i % 12}` : 'wrong', null])
    expect(text).toBe(JSON.stringify(rows.map((row, i) => [...row, `月${i % 12}`, null])))
    expect(JSON.stringify(rows)).toBe(before)
  })
})

import { describe, expect, it } from 'vitest'
import { DATA_KINDS } from '@/state/kinds'
import { PATH_WORD_WARNINGS, finishBox, kindChange, mappingRoute, outputBlocker, prevKindsFromQuery, rowsFromQuery } from './optionRules'

describe('changing a row’s kind', () => {
  it.each([
    ['first choice', '/账套/余额.xlsx', '', '科目余额表', { warnPath: false, tellChanged: false, clearOld: null }],
    ['same kind again', '/账套/凭证.xlsx', '序时账', '序时账', { warnPath: false, tellChanged: false, clearOld: null }],
    ['replaced', '/账套/凭证.xlsx', '序时账', '辅助明细账', { warnPath: false, tellChanged: true, clearOld: '序时账' }],
    ['cleared', '/账套/凭证.xlsx', '序时账', '', { warnPath: false, tellChanged: false, clearOld: '序时账' }],
    ['cleared while none', '/账套/凭证.xlsx', '', '', { warnPath: false, tellChanged: false, clearOld: null }],
    ['folder of another kind', '/账套/序时账数据/a.xlsx', '', '科目余额表', { warnPath: true, tellChanged: false, clearOld: null }],
    ['own name in the path', '/账套/辅助明细账.xlsx', '', '辅助明细账', { warnPath: false, tellChanged: false, clearOld: null }],
    ['cleared in a telling folder', '/序时账/a.xlsx', '科目余额表', '', { warnPath: false, tellChanged: false, clearOld: '科目余额表' }],
    [
      'replaced into a telling path',
      '/a/明细账.xlsx',
      '科目余额表',
      '序时账',
      { warnPath: true, tellChanged: true, clearOld: '科目余额表' },
    ],
  ])('%s', (_case, path, previous, next, expected) => {
    expect(kindChange(path, previous, next)).toEqual(expected)
  })

  it.each(DATA_KINDS.flatMap((kind) => PATH_WORD_WARNINGS[kind].map((word) => [kind, word])))(
    '%s warns for a path holding "%s"',
    (kind, word) => {
      expect(kindChange(`D:\\数据\\2023${word}.xls`, '', kind).warnPath).toBe(true)
    },
  )

  it('words of other kinds stay silent', () => {
    expect(kindChange('/x/辅助科目余额表.xlsx', '', '辅助科目余额表').warnPath).toBe(false)
    expect(kindChange('/x/明细账.xlsx', '', '科目余额表').warnPath).toBe(false)
    expect(kindChange('/x/余额.xlsx', '', '辅助明细账').warnPath).toBe(false)
  })
})

describe('checks before the output run', () => {
  const need = {
    balance: '科目余额表未检查到设置，请先设置对应关系！',
    journal: '序时账未检查到设置，请先设置对应关系！',
    both: '辅助科目余额表、辅助明细账未检查到设置，必须同时存在或不存在，请先设置对应关系！',
  }
  it.each([
    ['nothing', [], need.balance],
    ['journal only', ['序时账'], need.balance],
    ['balance only', ['科目余额表'], need.journal],
    ['balance cleared again', ['', '序时账'], need.balance],
    ['balance and journal', ['科目余额表', '序时账'], null],
    ['two balances', ['科目余额表', '科目余额表', '序时账'], null],
    ['auxiliary balance alone', ['科目余额表', '序时账', '辅助科目余额表'], need.both],
    ['auxiliary detail alone', ['科目余额表', '序时账', '辅助明细账'], need.both],
    ['all four', ['科目余额表', '序时账', '辅助科目余额表', '辅助明细账', ''], null],
  ])('%s', (_case, kinds, blocker) => {
    const prev = Object.fromEntries(kinds.map((kind, i) => [`/账套/${i}.xlsx`, kind]))
    expect(outputBlocker(prev)).toBe(blocker)
  })
})

describe('the list handed back by a mapping page', () => {
  it('comes back as it was sent', () => {
    const rows = [
      { file_path: 'C:\\账 "套"\\a.xlsx', sheet_name: '余额', sheet_type: '科目余额表' },
      { file_path: 'C:\\账 "套"\\b.xls', sheet_name: 'Sheet1', sheet_type: '' },
    ]
    const prev = { 'C:\\账 "套"\\a.xlsx': '科目余额表', 'C:\\账 "套"\\b.xls': '' }
    expect(rowsFromQuery(JSON.stringify(rows))).toEqual(rows)
    expect(prevKindsFromQuery(JSON.stringify(prev))).toEqual(prev)
  })

  it.each(['', '[', 'null', '42', '"text"', '{"file_path":"a"}'])('list text %j gives no rows', (text) => {
    expect(rowsFromQuery(text)).toEqual([])
  })

  it('keeps only rows with a path, with texts in every field', () => {
    const text = JSON.stringify([1, null, ['a'], { sheet_name: 'x' }, { file_path: '/a.xlsx', sheet_name: 3 }])
    expect(rowsFromQuery(text)).toEqual([{ file_path: '/a.xlsx', sheet_name: '', sheet_type: '' }])
  })

  it.each(['', '{', 'null', '[]', '["序时账"]', '7'])('kinds text %j gives no kinds', (text) => {
    expect(prevKindsFromQuery(text)).toEqual({})
  })

  it('drops kinds that are not texts', () => {
    expect(prevKindsFromQuery('{"/a.xlsx":"序时账","/b.xlsx":null,"/c.xlsx":{}}')).toEqual({ '/a.xlsx': '序时账' })
  })
})

describe('small rules', () => {
  it.each([
    ['科目余额表', 'Balance'],
    ['序时账', 'Voucher'],
    ['辅助科目余额表', 'Auxiliary'],
    ['辅助明细账', 'Subsidiary'],
    ['', null],
    ['其他', null],
  ])('kind %j opens %s', (kind, route) => {
    expect(mappingRoute(kind)).toBe(route)
  })

  it('finish boxes ask to close the program', () => {
    expect(finishBox('change_finish', '共生成2个文件')).toEqual({
      message: '共生成2个文件。确定关闭程序？',
      title: '文件转换完成',
      type: 'success',
    })
    expect(finishBox('warring_finish', '第5行数据错误')).toEqual({
      message: '第5行数据错误。确定关闭程序？',
      title: '警告！有错误',
      type: 'warning',
    })
  })
})

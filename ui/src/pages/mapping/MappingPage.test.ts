// The page's shared mechanics, with a stand-in for the kind's rules (those are tested on
// their own): what it sends, what it shows and where it goes.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type DOMWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { ElSelect } from 'element-plus'
import { JsonText, type InvokeOptions } from '@/host/bridge'
import { answered, callsOf, emitHostEvent, host, listenerCount, resetHostMock } from '@/testing/hostMock'
import { deferred, mountAt } from '@/testing/mountPage'
import { eventBus } from '@/state/eventBus'
import { installCleaningSubscriptions } from '@/state/events'
import { queryList } from '@/state/query'
import type { FieldOption, KindRules, MappingColumn, PrepareInput, PrepareResult, Question, Toast } from './rules'

vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)

const stand = vi.hoisted(() => ({ rules: null as unknown as KindRules }))
vi.mock('./rules', async (original) => ({ ...(await original<typeof import('./rules')>()), kindRules: () => stand.rules }))

const OPTIONS: FieldOption[] = [
  { value: '不适用', label: '其他' },
  { value: '科目编号', label: '必选' },
  { value: '科目名称', label: '必选' },
  { value: '借方发生额', label: '必选' },
]

const ROWS = [
  ['科目编码', '科目名称', '本期发生额'],
  ['1001', '库存现金', 10],
  ['1002', '银行存款', 20],
  ['合计', null, 30],
]

function standInRules(over: Partial<KindRules> = {}): KindRules {
  return {
    options: vi.fn(() => OPTIONS),
    hasDirectionTable: false,
    fields: [],
    gridFooterMargin: 280,
    rowHeight: 24,
    detect: vi.fn((_rows: unknown, columns: MappingColumn[]): Toast[] => {
      ;['科目编号', '科目名称', '借方发生额'].forEach((title, i) => Object.assign(columns[i], { title, label: '必选' }))
      return [{ kind: 'info', text: '检测完成' }]
    }),
    restore: vi.fn(() => ({})),
    saved: vi.fn(() => ({ borrowing: [{ first_num: '1', borrowing: '借' }], checkbox: false })),
    prepare: vi.fn(async ({ columns }: PrepareInput): Promise<PrepareResult> => ({
      ok: true,
      columns: columns.map((c) => ({ ...c })),
      extraCells: null,
    })),
    ...over,
  }
}

const QUERY = {
  filePath: '/账套/序时账.xlsx',
  sheetName: 'Sheet1',
  selectType: '余额分借贷两列',
  sheetType: '序时账',
  fileTable: '[{"file_path":"/账套/序时账.xlsx"}]',
  prevValue: '{"/账套/序时账.xlsx":"序时账"}',
  folderPath: '/账套',
  readyed: ['0'],
}

type Answers = Record<string, (args: unknown) => unknown>

function answer(answers: Answers = {}): void {
  host.invoke.mockImplementation(async (cmd: string, args: unknown, options?: InvokeOptions) => {
    const reply = answers[cmd]
    const value = reply ? await reply(args) : cmd === 'get_config' ? [201, null] : null
    answered(options)
    return value
  })
}

const text = () => document.body.textContent ?? ''
const toasts = () => [...document.querySelectorAll('.el-message')].map((m) => m.textContent?.trim())
const overlayShown = () => [...document.querySelectorAll('.el-loading-mask')].some((m) => (m as HTMLElement).style.display !== 'none')

async function mappingPage(path = '/voucher', query: Record<string, unknown> = QUERY) {
  const mounted = await mountAt(path, query as never)
  const { wrapper } = mounted
  return {
    ...mounted,
    async load(rows: unknown = ROWS, event: Parameters<typeof emitHostEvent>[0] = 'voucher_data') {
      emitHostEvent(event, rows)
      await flushPromises()
    },
    async click(name: string) {
      await wrapper.find(`[data-test="${name}"]`).trigger('click')
      // "确定" lets its overlay be drawn first.
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0))))
      await flushPromises()
    },
    async chooseHeader(index: number, value: string | undefined) {
      const select = wrapper.findAllComponents(ElSelect).find((s) => s.attributes('data-test') === `header-${index}`)
      select!.vm.$emit('update:modelValue', value)
      await flushPromises()
    },
    async setField(name: string, value: number) {
      const input = wrapper.find<HTMLInputElement>(`[data-test="${name}"] input`)
      await input.setValue(String(value))
      await input.trigger('change')
      await flushPromises()
    },
    droppedRows: () => wrapper.findAll('.el-table-v2__row').map((r) => r.classes('grid-row--dropped')),
  }
}

// Closed boxes stay in the document until their transition ends: the last one is the open one.
const openBox = () => [...document.querySelectorAll<HTMLElement>('.el-message-box')].at(-1)

async function answerBox(button: 'confirm' | 'cancel'): Promise<void> {
  await vi.waitFor(() => expect(openBox()).toBeDefined())
  const buttons = openBox()!.querySelectorAll<HTMLElement>('.el-message-box__btns .el-button')
  ;[...buttons].find((b) => b.classList.contains('el-button--primary') === (button === 'confirm'))!.click()
  await flushPromises()
}

// The page and the file list it returns to load the component kit when first shown; load them
// up front so that no case pays for it on a busy machine.
beforeAll(async () => {
  await Promise.all([import('./MappingPage.vue'), import('@/pages/option/OptionPage.vue')])
}, 120_000)

beforeEach(() => {
  resetHostMock()
  answer()
  stand.rules = standInRules()
  Object.defineProperty(window, 'innerWidth', { value: 1200, configurable: true })
  Object.defineProperty(window, 'innerHeight', { value: 800, configurable: true })
})

afterEach(() => {
  document.body.innerHTML = ''
})

describe('opening', () => {
  it('reads the sheet under the loading overlay, then detects without a saved mapping', async () => {
    const page = await mappingPage()
    expect(callsOf('read_excel_file')).toEqual([{ path: '/账套/序时账.xlsx', sheet: 'Sheet1', sheetType: '序时账' }])
    const mask = document.querySelector<HTMLElement>('.el-loading-mask')!
    expect(mask.textContent).toContain('正在处理数据……请稍后……')
    expect(mask.style.backgroundColor).toBe('rgba(0, 0, 0, 0.7)')

    await page.load()
    expect(host.invoke).toHaveBeenCalledWith('get_config', { filePath: '/账套/序时账.xlsx', sheetType: '序时账' })
    expect(stand.rules.options).toHaveBeenCalledWith('余额分借贷两列')
    expect(stand.rules.detect).toHaveBeenCalledWith(ROWS, expect.any(Array), expect.objectContaining({ year: 2022 }), OPTIONS)
    expect(toasts()).toEqual(['检测完成'])
    expect(window.__varnettaMapping?.titles()).toEqual(['科目编号', '科目名称', '借方发生额'])
    expect(window.__varnettaMapping?.rowCount()).toBe(4)
    expect(window.__varnettaMapping?.loading()).toBe(false)
    await vi.waitFor(() => expect(overlayShown()).toBe(false))
  })

  it('restores a saved mapping instead of detecting', async () => {
    stand.rules = standInRules({
      restore: vi.fn((entry, clearing) => {
        clearing.before_num = entry.before_num
        return {}
      }),
    })
    answer({ get_config: () => [200, { columns_name: [{ title: '科目编号', label: '必选' }], before_num: 1 }] })
    const page = await mappingPage()
    await page.load()
    expect(stand.rules.detect).not.toHaveBeenCalled()
    expect(window.__varnettaMapping?.titles()).toEqual(['科目编号', '科目名称', '本期发生额'])
    expect(window.__varnettaMapping?.clearing().before_num).toBe(1)
  })

  it('takes a refused look-up of the saved mapping as none', async () => {
    answer({
      get_config: () => {
        throw new Error('settings file unreadable')
      },
    })
    const page = await mappingPage()
    await page.load()
    expect(stand.rules.detect).toHaveBeenCalledTimes(1)
    expect(toasts()).toEqual(['检测完成'])
  })

  it('shows a read error in a warning box and keeps loading', async () => {
    await mappingPage()
    emitHostEvent('read_excel_error', '文件被占用')
    await flushPromises()
    const box = openBox()!
    expect(box.textContent).toContain('警告')
    expect(box.textContent).toContain('文件被占用')
    expect(box.querySelector('.el-message-box__status.el-icon')).not.toBeNull()
    await answerBox('cancel')
    expect(window.__varnettaMapping?.loading()).toBe(true)
    expect(overlayShown()).toBe(true)
  })

  it('says when the sheet holds no rows, and "取消" still leaves', async () => {
    const page = await mappingPage()
    await page.load([])
    expect(text()).toContain('该工作表没有数据')
    expect(stand.rules.detect).not.toHaveBeenCalled()
    await page.click('cancel')
    await answerBox('confirm')
    await vi.waitFor(() => expect(page.router.currentRoute.value.name).toBe('Option'))
  })

  it('listens to its own kind’s rows only while shown', async () => {
    const page = await mappingPage('/balance', { ...QUERY, sheetType: '科目余额表' })
    await page.load(ROWS, 'voucher_data')
    expect(window.__varnettaMapping?.loading()).toBe(true)
    await page.load(ROWS, 'balance_data')
    expect(window.__varnettaMapping?.rowCount()).toBe(4)
    page.wrapper.unmount()
    expect(listenerCount('balance_data')).toBe(0)
    expect(listenerCount('read_excel_error')).toBe(0)
    expect(window.__varnettaMapping).toBeUndefined()
  })
})

describe('rows of another read', () => {
  const OLD_ROWS = [['他表'], ['1'], ['2'], ['3'], ['4']]

  it('takes rows and read errors sent before the answer to its own read as another page’s', async () => {
    const read = deferred<null>()
    answer({ read_excel_file: () => read.promise })
    const page = await mappingPage()
    emitHostEvent('voucher_data', OLD_ROWS)
    emitHostEvent('read_excel_error', '他表读取失败')
    await flushPromises()
    expect(window.__varnettaMapping?.rowCount()).toBe(0)
    expect(openBox()).toBeUndefined()
    read.resolve(null)
    await flushPromises()
    await page.load()
    expect(window.__varnettaMapping?.rowCount()).toBe(ROWS.length)
    expect(window.__varnettaMapping?.titles()).toEqual(['科目编号', '科目名称', '借方发生额'])
  })

  it.each([
    ['the older look-up answers first', [0, 1]],
    ['the older look-up answers last', [1, 0]],
  ])('two arrivals of rows overlapping: the later wins when %s', async (_, order) => {
    const lookUps = [deferred<unknown>(), deferred<unknown>()]
    let asked = 0
    answer({ get_config: () => lookUps[asked++].promise })
    stand.rules = standInRules({ restore: vi.fn(() => ({})) })
    const page = await mappingPage()
    await page.load(OLD_ROWS)
    await page.load()
    expect(asked).toBe(2)
    for (const i of order) {
      // The older arrival would restore a saved mapping; the later finds none and detects.
      lookUps[i].resolve(i === 0 ? [200, { columns_name: [{ title: '他表', label: '' }] }] : [201, null])
      await flushPromises()
    }
    expect(stand.rules.restore).not.toHaveBeenCalled()
    expect(stand.rules.detect).toHaveBeenCalledTimes(1)
    expect(window.__varnettaMapping?.rowCount()).toBe(ROWS.length)
    expect(window.__varnettaMapping?.titles()).toEqual(['科目编号', '科目名称', '借方发生额'])
    expect(window.__varnettaMapping?.loading()).toBe(false)
  })
})

describe('the grid', () => {
  it('is the window less 56 pixels wide and less the kind’s margin high, following resizes', async () => {
    const page = await mappingPage()
    await page.load()
    const grid = () => page.wrapper.find('[data-test="grid"]').attributes('style')
    expect(grid()).toContain('width: 1144px')
    expect(grid()).toContain('height: 520px')
    Object.defineProperty(window, 'innerWidth', { value: 900, configurable: true })
    Object.defineProperty(window, 'innerHeight', { value: 700, configurable: true })
    window.dispatchEvent(new Event('resize'))
    await nextTick()
    expect(grid()).toContain('width: 844px')
    expect(grid()).toContain('height: 420px')
  })

  it('shades the rows a cleaning drops as the counts change', async () => {
    const page = await mappingPage()
    await page.load()
    expect(page.droppedRows()).toEqual([false, false, false, false])
    await page.setField('before_num', 1)
    await page.setField('after_num', 1)
    expect(page.droppedRows()).toEqual([true, false, false, true])
  })

  it('a header choice takes its badge and frees the other column holding it; empty titles are red', async () => {
    const page = await mappingPage()
    await page.load()
    await page.chooseHeader(2, '科目名称')
    expect(window.__varnettaMapping?.titles()).toEqual(['科目编号', '不适用', '科目名称'])
    await page.chooseHeader(0, undefined)
    expect(window.__varnettaMapping?.titles()).toEqual(['', '不适用', '科目名称'])
    const red = page.wrapper.findAll('.header-select--bad').map((s) => s.attributes('data-test'))
    expect(red).toEqual(['header-0'])
  })
})

describe('tooltips over selects', () => {
  const shown = (selector: string) =>
    [...document.querySelectorAll<HTMLElement>(selector)].filter((el) => !el.closest('[style*="display: none"]'))
  const shownTips = () => shown('.el-popper:not(.el-select__popper)').map((el) => el.textContent?.trim())
  const openLists = () => shown('.el-select__popper').length
  const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

  // As a mouse does: the pointer enters the select and presses it at once, so the tooltip's
  // delay runs out while the list is already open.
  it.each([
    ['header-0', '必选：唯一且必须选择，有则选：尽量选择；否在全部选不适用'],
    ['direction-1', '请根据实际科目编号第一位选择科目借贷关系'],
    ['column_name', '请选择需要提出的列名,只支持单列'],
  ])('%s: its tooltip stays away while its list is open and comes back once it closes', async (name, tooltip) => {
    stand.rules = standInRules({ hasDirectionTable: true })
    const page = await mappingPage()
    await page.load()
    const select = page.wrapper.find(`.el-select[data-test="${name}"]`)
    const press = async () => {
      await select.trigger('mouseenter')
      await select.find('.el-select__wrapper').trigger('click')
      await pause(400)
      await flushPromises()
    }
    await press()
    expect(openLists()).toBe(1)
    expect(shownTips()).toEqual([])
    await press() // closes the list
    expect(openLists()).toBe(0)
    await select.trigger('mouseleave')
    await pause(250)
    await select.trigger('mouseenter')
    await vi.waitFor(() => expect(shownTips()).toEqual([tooltip]))
  })
})

describe('parameters', () => {
  it.each([
    [['year'] as const, ['必须位年度数字']],
    [['account_num', 'account_name'] as const, []],
  ])('kind fields %j: hints under the fields inform and never block "确定"', async (fields, hints) => {
    stand.rules = standInRules({ fields })
    const page = await mappingPage()
    await page.load()
    if (fields.includes('year' as never)) await page.setField('year', 23)
    await vi.waitFor(() => expect(page.wrapper.findAll('.el-form-item__error').map((e) => e.text())).toEqual(hints))
    await page.click('confirm')
    await vi.waitFor(() => expect(page.router.currentRoute.value.name).toBe('Option'))
  })
})

describe('text parameters', () => {
  // As a keyboard does: each key not stopped at its keydown adds to what the field shows now.
  async function typeKeys(input: DOMWrapper<HTMLInputElement>, keys: string): Promise<void> {
    for (const key of keys) {
      const code = key === ' ' ? 'Space' : `Key${key.toUpperCase()}`
      const down = new KeyboardEvent('keydown', { key, code, bubbles: true, cancelable: true })
      input.element.dispatchEvent(down)
      if (down.defaultPrevented) continue
      input.element.value += key
      await input.trigger('input')
    }
  }

  it.each(['keywords', 'account_num', 'account_name'] as const)(
    '%s keeps spaces while typed and loses those around it where used',
    async (prop) => {
      stand.rules = standInRules({ fields: ['account_num', 'account_name'] })
      const page = await mappingPage()
      await page.load()
      const input = page.wrapper.find<HTMLInputElement>(`input[data-test="${prop}"]`)
      await input.setValue('')
      await typeKeys(input, 'ab cd ')
      expect(input.element.value).toBe('ab cd ')
      expect(window.__varnettaMapping?.clearing()[prop]).toBe('ab cd')
      await input.setValue('  ab  ')
      await page.click('save-config')
      await page.click('confirm')
      const sent = [...callsOf('save_config'), ...callsOf('cleaning_chronological')].map((args) => args.clearing[prop])
      expect(sent).toEqual(['ab', 'ab'])
      expect(vi.mocked(stand.rules.prepare).mock.calls[0][0].clearing[prop]).toBe('ab')
      await input.trigger('change')
      expect(input.element.value).toBe('ab')
    },
  )
})

describe('the field card', () => {
  it.each([
    [true, 1200, false],
    [true, 600, true],
    [false, 600, false],
  ])(
    'beside the direction table %s, at %i pixels: labels above the controls %s, two fields to a row',
    async (hasDirectionTable, width, above) => {
      stand.rules = standInRules({ hasDirectionTable, fields: ['account_num', 'account_name'] })
      const page = await mappingPage()
      Object.defineProperty(window, 'innerWidth', { value: width, configurable: true })
      window.dispatchEvent(new Event('resize'))
      await nextTick()
      const form = page.wrapper.find('[data-test="fields"]')
      expect(form.classes('el-form--label-top')).toBe(above)
      expect(form.findAll('.el-row').map((row) => row.findAll('.el-col-12').length)).toEqual([2, 2, 2])
    },
  )
})

describe('buttons', () => {
  it('"保存为默认设置" sends the mapping without waiting and says so at once', async () => {
    const never = deferred<null>()
    answer({ save_config: () => never.promise })
    const page = await mappingPage()
    await page.load()
    await page.click('save-config')
    expect(host.invoke).toHaveBeenCalledWith('save_config', {
      fileName: '/账套/序时账.xlsx',
      sheetName: '序时账',
      columns: expect.arrayContaining([expect.objectContaining({ dataKey: 0, title: '科目编号', label: '必选' })]),
      clearing: { year: 2022, account_num: '1000', account_name: '客商辅助', before_num: 0, after_num: 0, column_name: '', keywords: '' },
      borrowing: [{ first_num: '1', borrowing: '借' }],
      checkbox: false,
    })
    expect(toasts()).toContain('保存配置成功！')
  })

  it('"恢复默认设置" resets the options and the tick box, not the titles', async () => {
    stand.rules = standInRules({ hasDirectionTable: true })
    const page = await mappingPage()
    await page.load()
    await page.setField('before_num', 2)
    await page.wrapper.find('[data-test="custom-direction"] input').setValue(true)
    await page.click('restore-defaults')
    expect(window.__varnettaMapping?.clearing().before_num).toBe(0)
    expect(page.wrapper.find<HTMLInputElement>('[data-test="custom-direction"] input').element.checked).toBe(false)
    expect(window.__varnettaMapping?.titles()).toEqual(['科目编号', '科目名称', '借方发生额'])
  })

  it('"取消" asks first; its cancel stays, its OK returns with the marker "0"', async () => {
    const page = await mappingPage()
    await page.load()
    await page.click('cancel')
    expect(openBox()?.textContent).toContain('数据未保存,你确定要关闭设置吗?')
    await answerBox('cancel')
    expect(page.router.currentRoute.value.name).toBe('Voucher')
    await page.click('cancel')
    await answerBox('confirm')
    const query = page.router.currentRoute.value.query
    await vi.waitFor(() => expect(page.router.currentRoute.value.name).toBe('Option'))
    expect(queryList(query, 'backOk')).toEqual(['0', '0'])
    expect(query).toMatchObject({ inits: '0', fileTable: QUERY.fileTable, prevValue: QUERY.prevValue, filePath: QUERY.filePath })
  })
})

describe('"确定"', () => {
  const cleaningCalls = () => host.invoke.mock.calls.filter(([cmd]) => String(cmd).startsWith('cleaning_'))

  it('sends the rows, extended columns and options, then returns with the marker "1"', async () => {
    stand.rules = standInRules({
      prepare: vi.fn(async ({ columns }: PrepareInput) => ({
        ok: true as const,
        columns: [
          ...columns.map((c) => ({ ...c })),
          { background: '#efefef', dataKey: 4, title: '凭证种类', label: '有则选', width: 160, padding: 0, repeat: false },
        ],
        extraCells: () => ['记账凭证'],
      })),
    })
    const page = await mappingPage()
    await page.load()
    await page.setField('before_num', 1)
    await page.click('confirm')
    expect(stand.rules.prepare).toHaveBeenCalledWith(
      expect.objectContaining({ rows: ROWS, clearing: expect.objectContaining({ before_num: 1 }), checkbox: false }),
      expect.any(Function),
    )
    const [[cmd, args]] = cleaningCalls()
    expect(cmd).toBe('cleaning_chronological')
    expect(args.data).toBeInstanceOf(JsonText)
    expect(JSON.parse(args.data.text)).toEqual(ROWS.map((row) => [...row, '记账凭证']))
    expect(args.columns.map((c: { title: string }) => c.title)).toEqual(['科目编号', '科目名称', '借方发生额', '凭证种类'])
    expect(args).toMatchObject({ selectType: '余额分借贷两列', filePath: '/账套/序时账.xlsx', clearing: { before_num: 1 } })
    await vi.waitFor(() => expect(page.router.currentRoute.value.name).toBe('Option'))
    expect(queryList(page.router.currentRoute.value.query, 'backOk')).toEqual(['0', '1'])
    await vi.waitFor(() => expect(overlayShown()).toBe(false))
  })

  it('the balance page does not send the file', async () => {
    const page = await mappingPage('/balance', { ...QUERY, sheetType: '科目余额表' })
    await page.load(ROWS, 'balance_data')
    await page.click('confirm')
    const [[cmd, args]] = cleaningCalls()
    expect(cmd).toBe('cleaning_balance')
    expect(args).not.toHaveProperty('filePath')
  })

  it('a failed check shows its toast and marks, sends nothing and stays', async () => {
    const page = await mappingPage()
    await page.load()
    await page.chooseHeader(2, '不适用')
    await page.click('confirm')
    expect(toasts()).toContain('表头必须包含：借方发生额')
    expect(stand.rules.prepare).not.toHaveBeenCalled()
    expect(cleaningCalls()).toEqual([])
    expect(page.router.currentRoute.value.name).toBe('Voucher')
    await vi.waitFor(() => expect(overlayShown()).toBe(false))
  })

  it('a stop of the kind shows its toast and red tick box', async () => {
    stand.rules = standInRules({
      hasDirectionTable: true,
      prepare: vi.fn(async () => ({
        ok: false as const,
        toast: { kind: 'error' as const, text: '科目余额表中无借贷方向，请自定义科目借贷方向，并勾选' },
        markCheckbox: true,
      })),
    })
    const page = await mappingPage()
    await page.load()
    await page.click('confirm')
    expect(toasts()).toContain('科目余额表中无借贷方向，请自定义科目借贷方向，并勾选')
    const box = () => page.wrapper.find('[data-test="custom-direction"]')
    expect(box().classes()).toContain('mapping-page__custom--marked')
    await box().find('input').setValue(true)
    expect(box().classes()).not.toContain('mapping-page__custom--marked')
    expect(cleaningCalls()).toEqual([])
    await vi.waitFor(() => expect(overlayShown()).toBe(false))
  })

  it.each([
    ['confirm', true],
    ['cancel', false],
  ] as const)('the kind’s question is a box; its %s button answers %s', async (button, answered) => {
    const seen: boolean[] = []
    const question: Question = {
      title: '科目编号存在重复项',
      message: '是否自动处理？',
      confirmText: '确定',
      cancelText: '取消',
      type: 'warning',
    }
    stand.rules = standInRules({
      prepare: vi.fn(async (_input, ask) => {
        seen.push(await ask(question))
        return { ok: false as const, toast: null }
      }),
    })
    const page = await mappingPage()
    await page.load()
    const confirming = page.click('confirm')
    await vi.waitFor(() => expect(openBox()?.textContent).toContain('是否自动处理？'))
    expect(openBox()?.querySelector('.el-message-box__title')?.textContent).toContain('科目编号存在重复项')
    await answerBox(button)
    await confirming
    expect(seen).toEqual([answered])
  })

  it('a cleaning the back end refuses shows why and stays, with no marker', async () => {
    answer({
      cleaning_chronological: () => {
        throw new Error('invalid value: integer `4294967296`, expected u32')
      },
    })
    const page = await mappingPage()
    await page.load()
    await page.click('confirm')
    expect(toasts()).toContain('invalid value: integer `4294967296`, expected u32')
    expect(page.router.currentRoute.value.name).toBe('Voucher')
    await vi.waitFor(() => expect(overlayShown()).toBe(false))
  })
})

describe('the end and the error of a cleaning', () => {
  it('reach the window once per arrival however often the page was shown', async () => {
    const ableOK = vi.fn()
    const offBus = eventBus.on('ableOK', ableOK)
    const uninstall = installCleaningSubscriptions()
    try {
      for (let visit = 0; visit < 3; visit++) {
        const page = await mappingPage()
        await page.load()
        page.wrapper.unmount()
      }
      const page = await mappingPage()
      emitHostEvent('cleaned_chronological', '')
      emitHostEvent('chronological_error', '第3行金额格式错误')
      await flushPromises()
      expect(ableOK).toHaveBeenCalledTimes(1)
      expect(toasts().filter((t) => t === '第3行金额格式错误')).toHaveLength(1)
      page.wrapper.unmount()
      emitHostEvent('cleaned_chronological', '')
      expect(ableOK).toHaveBeenCalledTimes(2)
    } finally {
      uninstall()
      offBus()
    }
  })
})

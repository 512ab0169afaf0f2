import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import type { LocationQueryRaw } from 'vue-router'
import type { ExcelData, GetFileInfoAnswer } from '@/host'
import { eventBus } from '@/state/eventBus'
import { queryList, queryText } from '@/state/query'
import { answerCommands, callsOf, emitHostEvent, host, resetHostMock } from '@/testing/hostMock'
import { routes } from '@/router'
import { deferred, mountAt } from '@/testing/mountPage'

vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)
// Where the file list leads is checked by the address; the mapping pages themselves are not shown.
vi.mock('@/pages/mapping/MappingPage.vue', async () => {
  const { defineComponent } = await import('vue')
  return { default: defineComponent({ props: { kind: { type: String, default: undefined } }, render: () => null }) }
})

const STYLE = '余额以借贷列反应方向'
const FOLDER = '/账套/2023'
const LISTED: ExcelData[] = [
  { file_path: `${FOLDER}/余额.xlsx`, sheet_name: '余额', sheet_type: '' },
  { file_path: `${FOLDER}/序时账数据/凭证.xlsx`, sheet_name: '凭证', sheet_type: '' },
  { file_path: `${FOLDER}/往来.xls`, sheet_name: 'Sheet1', sheet_type: '' },
]
const FRESH = { selectType: STYLE, folderPath: FOLDER, inits: '1', backOk: ['0'] }

/** The query a mapping page sends back: the list with kinds chosen, and its markers. */
function returned(kinds: string[], markers: string[] = ['0']): LocationQueryRaw {
  const rows = LISTED.map((row, i) => ({ ...row, sheet_type: kinds[i] ?? '' }))
  const prev = Object.fromEntries(rows.filter((r) => r.sheet_type).map((r) => [r.file_path, r.sheet_type]))
  return {
    selectType: STYLE,
    folderPath: FOLDER,
    inits: '0',
    filePath: LISTED[0].file_path,
    fileTable: JSON.stringify(rows),
    prevValue: JSON.stringify(prev),
    backOk: markers,
  }
}

// The pages load the component kit when first shown; load them up front so that a case that
// opens a mapping page pays only for its own work, even on a busy machine.
beforeAll(async () => {
  await Promise.all(routes.map((r) => (typeof r.component === 'function' ? (r.component as () => Promise<unknown>)() : null)))
}, 120_000)

beforeEach(() => {
  resetHostMock()
  answerCommands({ get_file_info: () => [200, LISTED.map((row) => ({ ...row })), ''] })
  host.closeWindow.mockResolvedValue(undefined)
})

const mountedPages: Array<{ unmount(): void }> = []

afterEach(() => {
  // Unmounting closes an output overlay left open, as leaving the page does.
  for (const wrapper of mountedPages.splice(0)) wrapper.unmount()
  document.body.innerHTML = ''
})

const all = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)]
const shown = (el: HTMLElement) => !el.closest('[style*="display: none"]')

async function optionPage(query: LocationQueryRaw = FRESH) {
  const mounted = await mountAt('/option', query)
  mountedPages.push(mounted.wrapper)
  await flushPromises()
  const button = (name: string) => document.querySelector<HTMLButtonElement>(`button[data-test="${name}"]`)!
  const page = {
    ...mounted,
    route: () => mounted.router.currentRoute.value,
    /** Pages load lazily: a navigation ends some turns after the click. */
    arrivedAt: (name: string) => vi.waitFor(() => expect(mounted.router.currentRoute.value.name).toBe(name)),
    paths: () => all('[data-test="path"]').map((el) => el.textContent?.trim()),
    sheets: () => all('[data-test="sheet"]').map((el) => el.textContent?.trim()),
    kindShown: (row: number) => document.querySelector(`[data-row="${row}"] [data-test="kind"]`)?.textContent?.trim(),
    button,
    click: async (name: string, row?: number) => {
      const scope = row === undefined ? '' : `[data-row="${row}"] `
      document.querySelector<HTMLElement>(`${scope}[data-test="${name}"]`)!.click()
      await flushPromises()
    },
    choose: async (row: number, kind: string) => {
      await pressKind(row)
      const item = all('.el-select-dropdown__item').find((el) => el.textContent?.trim() === kind && shown(el))
      if (!item) throw new Error(`no option ${kind}`)
      item.click()
      await flushPromises()
    },
    clearKind: async (row: number) => {
      await pressKind(row)
      const select = document.querySelector<HTMLElement>(`[data-row="${row}"] [data-test="kind"] .el-select__wrapper`)!
      select.dispatchEvent(new MouseEvent('mouseenter'))
      await flushPromises()
      select.querySelector<HTMLElement>('.el-select__clear')!.dispatchEvent(new MouseEvent('click', { bubbles: true }))
      await flushPromises()
    },
    progress: () => {
      const bar = document.querySelector<HTMLElement>('[data-test="progress"]')!
      return {
        value: Number(bar.getAttribute('aria-valuenow')),
        endless: !!bar.querySelector('.el-progress-bar__inner--indeterminate'),
        text: !!bar.querySelector('.el-progress__text'),
      }
    },
    overlayText: () =>
      all('.el-loading-mask.is-fullscreen')
        .filter(shown)
        .map((el) => el.querySelector('.el-loading-text')?.textContent),
  }
  return page
}

/** A press on a row's kind select, as the pointer makes it: it opens the list. */
async function pressKind(row: number) {
  const select = document.querySelector<HTMLElement>(`[data-row="${row}"] [data-test="kind"]`)!
  if (select.querySelector('input')) select.querySelector<HTMLElement>('.el-select__wrapper')!.click()
  else select.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }))
  await flushPromises()
}

function toasts(type: 'error' | 'warning' | 'info') {
  return all(`.el-message--${type} .el-message__content`).map((el) => el.textContent)
}

function messageBox() {
  const box = all('.el-message-box').filter(shown).at(-1)
  if (!box) return null
  const buttons = [...box.querySelectorAll<HTMLButtonElement>('.el-message-box__btns button')]
  return {
    title: box.querySelector('.el-message-box__title')?.textContent,
    message: box.querySelector('.el-message-box__message')?.textContent,
    icon: [...(box.querySelector('.el-message-box__status')?.classList ?? [])].find((c) => /^el-message-box-icon--/.test(c)),
    buttons: buttons.map((b) => b.textContent?.trim()),
    press: async (text: string) => {
      buttons.find((b) => b.textContent?.trim() === text)!.click()
      await flushPromises()
    },
    dismiss: async () => {
      box.querySelector<HTMLElement>('.el-message-box__headerbtn')!.click()
      await flushPromises()
    },
  }
}

describe('loading the list', () => {
  it('lists the folder anew behind its overlay, with the output button busy meanwhile', async () => {
    const listing = deferred<GetFileInfoAnswer>()
    answerCommands({ get_file_info: () => listing.promise })
    const page = await optionPage()
    expect(callsOf('get_file_info')).toEqual([{ folderPath: FOLDER }])
    const mask = document.querySelector('.option-page__table .el-loading-mask') as HTMLElement
    expect(mask.querySelector('.el-loading-text')?.textContent).toBe('正在读取文件列表……请稍后……')
    expect(mask.style.backgroundColor).toBe('rgba(0, 0, 0, 0.7)')
    expect(page.button('generate').classList).toContain('is-loading')

    listing.resolve([200, LISTED, ''])
    await flushPromises()
    expect(page.paths()).toEqual(LISTED.map((r) => r.file_path))
    expect(page.sheets()).toEqual(['余额', '凭证', 'Sheet1'])
    expect(all('[data-row] .el-select').length).toBe(3)
    expect(page.button('generate').classList).not.toContain('is-loading')
    expect(page.button('generate').disabled).toBe(false)
    expect(document.querySelector('[data-row="2"]')?.textContent).toContain('3')
  })

  it('a folder of 300 workbooks builds only the rows in view, and scrolls to the last', async () => {
    const many = Array.from({ length: 300 }, (_, i) => ({ file_path: `${FOLDER}/${i}.xlsx`, sheet_name: `S${i}`, sheet_type: '' }))
    answerCommands({ get_file_info: () => [200, many, ''] })
    const page = await optionPage()
    const built = () => new Set(all('[data-row]').map((el) => Number(el.dataset.row)))
    expect(built().size).toBeGreaterThan(10)
    expect(built().size).toBeLessThan(40)
    expect(built().has(299)).toBe(false)
    // The kit's selects are built only for rows the user touches.
    expect(all('[data-row] .el-select__input').length).toBe(0)

    // A kind list left open while its row scrolls away does not keep the tooltips away.
    await pressKind(1)
    await vi.waitFor(() => expect(all('.el-select__popper').filter(shown)).toHaveLength(1))
    const rows = document.querySelector<HTMLElement>('.el-table-v2__main .el-table-v2__body > div')!
    rows.dispatchEvent(new WheelEvent('wheel', { deltaY: 300 * 40, cancelable: true }))
    await vi.waitFor(() => expect(built().has(299)).toBe(true))
    expect(built().has(1)).toBe(false)
    expect(page.paths()).toContain(`${FOLDER}/299.xlsx`)
    document.querySelector('[data-row="299"] [data-test="kind"]')!.parentElement!.dispatchEvent(new MouseEvent('mouseenter'))
    await flushPromises()
    const tips = all('.el-popper.option-page__tip').filter(shown)
    expect(tips.map((el) => el.textContent?.trim())).toEqual(['请根据文件选择类型,并设置对应关系'])
    expect(document.querySelector('[data-row="299"]')?.textContent).toContain('300')
  })

  it('shows the five columns with their header texts', async () => {
    await optionPage()
    const headers = all('.el-table-v2__header-cell').map((el) => el.textContent?.trim())
    expect(headers).toEqual(['序号', '文件路径及名称', 'Sheet名称', '*目标数据表类型', '*数据设置'])
    const width = (key: string) => document.querySelector<HTMLElement>(`.el-table-v2__header-cell[data-key="${key}"]`)?.style.width
    expect([width('index'), width('sheet'), width('kind'), width('map')]).toEqual(['60px', '120px', '130px', '120px'])
    // Kind and link stay at the right edge: they live in the fixed right part of the table.
    expect(document.querySelector('.el-table-v2__right [data-test="kind"]')).not.toBeNull()
    expect(document.querySelector('.el-table-v2__right [data-test="map"]')?.textContent?.trim()).toBe('设置对应关系')
  })

  it('tooltips: what the kind select and the link are for, and paths or sheet names cut off', async () => {
    await optionPage()
    const tip = () =>
      all('.el-popper')
        .filter((el) => shown(el) && !el.classList.contains('el-select__popper'))
        .map((el) => el.textContent?.trim())
    const point = async (selector: string, event: 'mouseenter' | 'mouseleave') => {
      document.querySelector(selector)!.parentElement!.dispatchEvent(new MouseEvent(event))
      await flushPromises()
    }
    await point('[data-row="1"] [data-test="kind"]', 'mouseenter')
    expect(tip()).toEqual(['请根据文件选择类型,并设置对应关系'])
    // It lets clicks through to the row it may cover.
    expect(document.querySelector('.el-popper.option-page__tip')).not.toBeNull()
    // Away while the row's kind list is open, back once it closes under the resting pointer.
    await pressKind(1)
    await vi.waitFor(() => expect(all('.el-select__popper').filter(shown)).toHaveLength(1))
    expect(tip()).toEqual([])
    await pressKind(1)
    await vi.waitFor(() => expect(all('.el-select__popper').filter(shown)).toHaveLength(0))
    expect(tip()).toEqual(['请根据文件选择类型,并设置对应关系'])
    await point('[data-row="1"] [data-test="kind"]', 'mouseleave')
    await point('[data-row="2"] [data-test="map"]', 'mouseenter')
    expect(tip()).toEqual(['必须正确设置对应关系'])
    await point('[data-row="2"] [data-test="map"]', 'mouseleave')

    // Paths and sheet names get a tooltip only when cut off.
    const cell = (row: number, key: string) => document.querySelector<HTMLElement>(`[data-row="${row}"] [data-test="${key}"]`)!
    const overflow = (el: HTMLElement, scroll: number) => {
      Object.defineProperty(el, 'scrollWidth', { value: scroll, configurable: true })
      Object.defineProperty(el, 'clientWidth', { value: 120, configurable: true })
    }
    overflow(cell(0, 'sheet'), 120)
    cell(0, 'sheet').dispatchEvent(new MouseEvent('mouseenter'))
    await flushPromises()
    expect(tip()).toEqual([])
    overflow(cell(1, 'path'), 400)
    cell(1, 'path').dispatchEvent(new MouseEvent('mouseenter'))
    await flushPromises()
    expect(tip()).toEqual([LISTED[1].file_path])
  })

  it('restores the list, kinds and markers a mapping page handed back, without listing', async () => {
    const page = await optionPage(returned(['科目余额表', '序时账'], ['0', '1']))
    expect(host.invoke).not.toHaveBeenCalled()
    expect(page.paths()).toEqual(LISTED.map((r) => r.file_path))
    expect([page.kindShown(0), page.kindShown(1), page.kindShown(2)]).toEqual(['科目余额表', '序时账', '请选择'])
    expect(page.button('generate').disabled).toBe(true)
  })

  it.each([
    ['a list that does not parse', { fileTable: '[{"file_path":', prevValue: '{}' }],
    ['no list at all', {}],
  ])('%s shows an empty list', async (_case, texts) => {
    const page = await optionPage({ selectType: STYLE, folderPath: FOLDER, inits: '0', backOk: '0', ...texts })
    expect(page.paths()).toEqual([])
    expect(page.button('back').disabled).toBe(false)
  })

  it.each(['返回', 'close'])('a failed listing shows the back end’s text; %s goes back and drops the tables', async (way) => {
    const text = '该文件夹下有excel文件处于打开状态,请关闭后重试.'
    answerCommands({ get_file_info: () => [201, [], text] })
    const page = await optionPage()
    const box = messageBox()!
    expect(box).toMatchObject({ title: '发生错误！', message: text, icon: 'el-message-box-icon--error', buttons: ['返回'] })
    expect(page.paths()).toEqual([])
    if (way === 'close') await box.dismiss()
    else await box.press('返回')
    await page.arrivedAt('Home')
    expect(page.route().query).toEqual({ selectType: STYLE, folderPath: FOLDER })
    expect(callsOf('clear_data')).toHaveLength(1)
  })

  it.each([
    ['refused', () => Promise.reject(new Error('invalid args'))],
    ['answered with no listing', () => Promise.resolve(null)],
  ])('a listing %s leaves an empty list and says so', async (_case, answer) => {
    host.invoke.mockImplementation(answer)
    const page = await optionPage()
    expect(toasts('error')).toEqual(['未获取到文件信息，请检查'])
    expect(page.paths()).toEqual([])
    expect(messageBox()).toBeNull()
    expect(page.route().name).toBe('Option')
  })

  it('"返回" goes to the style and folder page with both, and drops every cleaned table', async () => {
    const page = await optionPage(returned(['科目余额表']))
    await page.click('back')
    await page.arrivedAt('Home')
    expect(page.route().query).toEqual({ selectType: STYLE, folderPath: FOLDER })
    expect(callsOf('clear_data')).toEqual([{}])
  })
})

describe('kinds', () => {
  it('first choices call nothing; a warning when the folder names another kind', async () => {
    const page = await optionPage()
    await page.choose(0, '科目余额表')
    expect(callsOf('clear_readed_excel_file')).toEqual([])
    expect(toasts('warning')).toEqual([])
    await page.choose(1, '科目余额表')
    expect(toasts('warning')).toEqual(['请确定是否正确选择类型'])
    expect(toasts('info')).toEqual([])
    expect(callsOf('clear_readed_excel_file')).toEqual([])
  })

  it('a changed kind asks for the mapping again and drops the old table; clearing drops it silently', async () => {
    const page = await optionPage(returned(['', '', '序时账']))
    const path = LISTED[2].file_path
    await page.choose(2, '辅助明细账')
    expect(toasts('info')).toEqual(['类型改变，请重新设置对应关系'])
    expect(callsOf('clear_readed_excel_file')).toEqual([{ path, old: '序时账' }])

    await page.clearKind(2)
    expect(page.kindShown(2)).toBe('请选择')
    expect(toasts('info')).toHaveLength(1)
    expect(callsOf('clear_readed_excel_file')).toEqual([
      { path, old: '序时账' },
      { path, old: '辅助明细账' },
    ])

    // The cleared kind is recorded as the empty text and travels on to the mapping pages.
    await page.choose(0, '科目余额表')
    await page.click('map', 0)
    await page.arrivedAt('Balance')
    const query = page.route().query
    expect(JSON.parse(queryText(query, 'prevValue'))).toEqual({ [path]: '', [LISTED[0].file_path]: '科目余额表' })
    expect(JSON.parse(queryText(query, 'fileTable'))[2]).toEqual({ ...LISTED[2], sheet_type: '' })
  })

  it('"设置对应关系" without a kind says so and stays', async () => {
    const page = await optionPage()
    await page.click('map', 1)
    expect(toasts('error')).toEqual(['请选择<目标数据表类型>'])
    expect(page.route().name).toBe('Option')
  })

  it('"设置对应关系" opens the kind’s mapping page with the list, kinds and markers', async () => {
    const page = await optionPage(returned(['科目余额表'], ['0', '1']))
    await page.choose(1, '序时账')
    await page.click('map', 1)
    await page.arrivedAt('Voucher')
    const query = page.route().query
    expect({
      filePath: queryText(query, 'filePath'),
      sheetName: queryText(query, 'sheetName'),
      selectType: queryText(query, 'selectType'),
      sheetType: queryText(query, 'sheetType'),
      folderPath: queryText(query, 'folderPath'),
      readyed: queryList(query, 'readyed'),
    }).toEqual({
      filePath: LISTED[1].file_path,
      sheetName: '凭证',
      selectType: STYLE,
      sheetType: '序时账',
      folderPath: FOLDER,
      readyed: ['0', '1'],
    })
    expect(JSON.parse(queryText(query, 'fileTable'))).toEqual([
      { ...LISTED[0], sheet_type: '科目余额表' },
      { ...LISTED[1], sheet_type: '序时账' },
      LISTED[2],
    ])
    expect(JSON.parse(queryText(query, 'prevValue'))).toEqual({
      [LISTED[0].file_path]: '科目余额表',
      [LISTED[1].file_path]: '序时账',
    })
  })
})

describe('markers', () => {
  it('a running cleaning disables the output button until its ableOK', async () => {
    const page = await optionPage(returned(['科目余额表', '序时账'], ['0', '1', '0']))
    expect(page.button('generate').disabled).toBe(true)
    expect(page.button('generate').classList).toContain('is-loading')
    eventBus.emit('ableOK', '1')
    await flushPromises()
    expect(page.button('generate').disabled).toBe(false)
    await page.click('map', 0)
    await page.arrivedAt('Balance')
    expect(queryList(page.route().query, 'readyed')).toEqual(['0', '0'])
  })
})

describe('the output run', () => {
  const READY = ['科目余额表', '序时账']

  async function started(kinds = READY) {
    const page = await optionPage(returned(kinds))
    host.saveDialog.mockResolvedValue('/out/前端数据.xlsx')
    await page.click('generate')
    return page
  }

  it('does not start while a kind is missing', async () => {
    const page = await optionPage(returned(['科目余额表']))
    await page.click('generate')
    expect(toasts('error')).toEqual(['序时账未检查到设置，请先设置对应关系！'])
    expect(host.saveDialog).not.toHaveBeenCalled()
  })

  it('a cancelled save dialog starts nothing', async () => {
    const page = await optionPage(returned(READY))
    host.saveDialog.mockResolvedValue(null)
    await page.click('generate')
    expect(host.saveDialog).toHaveBeenCalledWith({ filters: [{ name: 'Excel 工作簿', extensions: ['xlsx'] }] })
    expect(callsOf('save_excel_file')).toEqual([])
    expect(page.overlayText()).toEqual([])
    expect(page.progress().value).toBe(0)
  })

  it('starts the run without waiting for it, behind a blocking overlay that follows its progress', async () => {
    answerCommands({ save_excel_file: () => new Promise<null>(() => {}) })
    const page = await started()
    expect(callsOf('save_excel_file')).toEqual([{ selectType: STYLE, filePath: '/out/前端数据.xlsx' }])
    expect(page.overlayText()).toEqual(['请稍后……正在生成数据前准备……'])
    const mask = all('.el-loading-mask.is-fullscreen').find(shown)!
    expect(mask.style.backgroundColor).toBe('rgba(0, 0, 0, 0.7)')
    expect(page.progress()).toEqual({ value: 99.99, endless: true, text: false })

    emitHostEvent('write_progress', '正在写入序时账……')
    await flushPromises()
    expect(page.overlayText()).toEqual(['正在写入序时账……'])
  })

  it('ignores output events while idle', async () => {
    const page = await optionPage(returned(READY))
    for (const event of ['write_progress', 'write_error', 'change_finish', 'warring_finish'] as const) {
      emitHostEvent(event, '迟到的消息')
    }
    await flushPromises()
    expect(messageBox()).toBeNull()
    expect(page.overlayText()).toEqual([])
    expect(host.closeWindow).not.toHaveBeenCalled()
  })

  it('write_error shows the error box; closing it ends the run and the page can start again', async () => {
    const page = await started()
    emitHostEvent('write_error', '科目余额表未清洗')
    await flushPromises()
    const box = messageBox()!
    expect(box).toMatchObject({ title: '发生错误！', message: '科目余额表未清洗', icon: 'el-message-box-icon--error', buttons: ['返回'] })
    await box.press('返回')
    expect(page.route().name).toBe('Option')
    expect(page.overlayText()).toEqual([])
    expect(page.progress()).toMatchObject({ value: 0, endless: false })
    expect(callsOf('clear_data')).toEqual([])

    await page.click('generate')
    expect(callsOf('save_excel_file')).toHaveLength(2)
  })

  it('a refused output command ends the run in the error box', async () => {
    answerCommands({ save_excel_file: () => Promise.reject(new Error('no runtime')) })
    const page = await started()
    const box = messageBox()!
    expect(box).toMatchObject({ title: '发生错误！', message: 'no runtime' })
    await box.press('返回')
    expect(page.progress().value).toBe(0)
    expect(page.overlayText()).toEqual([])
  })

  describe.each([
    ['change_finish', '文件转换完成', 'success'],
    ['warring_finish', '警告！有错误', 'warning'],
  ] as const)('%s', (event, title, icon) => {
    async function finished() {
      const page = await started()
      emitHostEvent(event, '已生成2个文件')
      await flushPromises()
      const box = messageBox()!
      expect(box).toMatchObject({
        title,
        message: '已生成2个文件。确定关闭程序？',
        icon: `el-message-box-icon--${icon}`,
        buttons: ['取消', '确定'],
      })
      return { page, box }
    }

    it('"确定" closes the window', async () => {
      const { box } = await finished()
      await box.press('确定')
      expect(host.closeWindow).toHaveBeenCalledTimes(1)
    })

    it.each(['取消', 'dismiss'])('%s returns to idle', async (way) => {
      const { page, box } = await finished()
      if (way === 'dismiss') await box.dismiss()
      else await box.press('取消')
      expect(host.closeWindow).not.toHaveBeenCalled()
      expect(page.overlayText()).toEqual([])
      expect(page.progress()).toMatchObject({ value: 0, endless: false })
    })
  })
})

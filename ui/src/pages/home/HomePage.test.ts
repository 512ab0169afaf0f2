import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { host, resetHostMock } from '@/testing/hostMock'
import { deferred, mountAt } from '@/testing/mountPage'
import { queryList } from '@/state/query'
import { folderFromDialog } from './homeForm'

vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)

beforeEach(() => {
  resetHostMock()
  host.invoke.mockResolvedValue(null)
  host.closeWindow.mockResolvedValue(undefined)
})

afterEach(() => {
  document.body.innerHTML = ''
})

async function homePage(query: Record<string, string> = {}) {
  const mounted = await mountAt('/home', query)
  const { wrapper } = mounted
  return {
    ...mounted,
    folder: () => wrapper.find<HTMLInputElement>('input[data-test="folder"]'),
    styleShown: () => wrapper.find('[data-test="style"]').text(),
    errors: () => wrapper.findAll('.el-form-item__error').map((e) => e.text()),
    click: async (name: string) => {
      await wrapper.find(`[data-test="${name}"]`).trigger('click')
      await flushPromises()
    },
  }
}

describe('style and folder page', () => {
  it('starts empty, or with the style and folder of the query', async () => {
    const empty = await homePage()
    expect(empty.folder().element.value).toBe('')
    expect(empty.styleShown()).toContain('请选择科目余额表样式')
    empty.wrapper.unmount()

    const back = await homePage({ selectType: '余额以借贷列反应方向', folderPath: '/data/账套' })
    expect(back.folder().element.value).toBe('/data/账套')
    expect(back.styleShown()).toContain('余额以借贷列反应方向')
  })

  it.each([
    ['both empty', {}, ['请选择科目余额表样式', '请选择文件所在文件夹']],
    ['no folder', { selectType: '余额分借贷两列' }, ['请选择文件所在文件夹']],
    ['no style', { folderPath: '/data' }, ['请选择科目余额表样式']],
  ])('"确认" with %s shows the messages and stays', async (_label, query, messages) => {
    const page = await homePage(query)
    await page.click('confirm')
    await vi.waitFor(() => expect(page.errors()).toEqual(messages))
    expect(page.router.currentRoute.value.name).toBe('Home')
  })

  it('"确认" takes a typed folder as it is and goes to the file list with a new marker list', async () => {
    const page = await homePage({ selectType: '余额以正负反应借贷方向' })
    await page.folder().setValue('D:\\不存在的文件夹')
    await page.click('confirm')
    await vi.waitFor(() => expect(page.router.currentRoute.value.name).toBe('Option'))
    const query = page.router.currentRoute.value.query
    expect(query.selectType).toBe('余额以正负反应借贷方向')
    expect(query.folderPath).toBe('D:\\不存在的文件夹')
    expect(query.inits).toBe('1')
    expect(queryList(query, 'backOk')).toEqual(['0'])
  })

  it('"..." takes the first chosen folder; cancelling empties the path', async () => {
    const page = await homePage({ folderPath: '/typed/before' })
    host.openFolderDialog.mockResolvedValueOnce(['/data/a', '/data/b'])
    await page.click('browse')
    expect(page.folder().element.value).toBe('/data/a')

    host.openFolderDialog.mockResolvedValueOnce(null)
    await page.click('browse')
    expect(page.folder().element.value).toBe('')
  })

  it('"..." keeps the path and says why when the dialog fails', async () => {
    const page = await homePage({ folderPath: '/kept' })
    host.openFolderDialog.mockRejectedValueOnce(new Error('no display'))
    await page.click('browse')
    expect(page.folder().element.value).toBe('/kept')
    expect(document.body.textContent).toContain('no display')
  })

  it.each(['style-help', 'manual'])('%s opens the built-in help and waits for it', async (button) => {
    const help = deferred<unknown>()
    host.invoke.mockReturnValueOnce(help.promise)
    const page = await homePage()
    await page.click(button)
    expect(host.invoke).toHaveBeenCalledWith('open_file')
    help.resolve(null)
    await flushPromises()
    expect(document.querySelector('.el-message--error')).toBeNull()
  })

  it('shows a refused help command', async () => {
    host.invoke.mockRejectedValueOnce(new Error('help viewer missing'))
    const page = await homePage()
    await page.click('manual')
    expect(document.body.textContent).toContain('help viewer missing')
  })

  it('the style tooltip stays away while the style list is open, so it covers no option', async () => {
    const page = await homePage()
    const tooltip = page.wrapper.findAllComponents({ name: 'ElTooltip' })[0]
    const select = page.wrapper.findComponent({ name: 'ElSelect' })
    expect(tooltip.props('disabled')).toBe(false)
    select.vm.$emit('visible-change', true)
    await flushPromises()
    expect(tooltip.props('disabled')).toBe(true)
    select.vm.$emit('visible-change', false)
    await flushPromises()
    expect(tooltip.props('disabled')).toBe(false)
  })

  it('"取消" closes the window', async () => {
    const page = await homePage()
    await page.click('cancel')
    expect(host.closeWindow).toHaveBeenCalledTimes(1)
  })

  it('the video link is a new-window link, left to the bridge', async () => {
    const page = await homePage()
    const link = page.wrapper.find('a[data-test="video"]')
    expect(link.attributes('target')).toBe('_blank')
    expect(link.attributes('href')).toMatch(/^https?:\/\/\w/)
  })

  it('shows every usage line', async () => {
    const page = await homePage()
    const text = page.wrapper.text()
    for (const piece of ['功能介绍：', '使用方法：', '1、科目余额表要全科目级次(从一级到末级)；', '(**重点**)', '具体详情请参考：']) {
      expect(text).toContain(piece)
    }
  })
})

describe('folder dialog result', () => {
  it.each([
    [['/a', '/b'], '/a'],
    [['/only'], '/only'],
    [[], ''],
    [null, ''],
  ])('%j gives %j', (chosen, path) => {
    expect(folderFromDialog(chosen)).toBe(path)
  })
})

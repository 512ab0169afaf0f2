import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { deferred, mountAt } from '@/testing/mountPage'
import { SITE_URL } from '@/state/site'

import { host, resetHostMock } from '@/testing/hostMock'

vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)

let version: ReturnType<typeof deferred<unknown>>

beforeEach(() => {
  resetHostMock()
  version = deferred<unknown>()
  host.invoke.mockImplementation((cmd: string) =>
    cmd === 'request_version' ? version.promise : Promise.reject(new Error(`unexpected ${cmd}`)),
  )
  host.shellOpen.mockResolvedValue(undefined)
  host.closeWindow.mockResolvedValue(undefined)
})

afterEach(() => {
  document.body.innerHTML = ''
})

async function startPage() {
  const mounted = await mountAt('/')
  const { wrapper } = mounted
  const agree = () => wrapper.find('[data-test="agree"] input')
  const confirm = () => wrapper.find('button[data-test="confirm"]')
  return { ...mounted, agree, confirm }
}

describe('start page', () => {
  it('shows its statement with the four principles', async () => {
    const { wrapper } = await startPage()
    const text = wrapper.text()
    expect(wrapper.find('h1').text()).toBe('Varnetta')
    for (const part of ['简介', '功能', '声明', '一、 无害原则', '二、 免责原则', '三、 无毒原则', '四、 隐私原则']) {
      expect(text).toContain(part)
    }
    expect(text).toContain('该软件按“现状”授予许可。')
  })

  it('keeps the agreement locked while the version check runs, then unlocks it', async () => {
    const { wrapper, agree, confirm } = await startPage()
    expect(host.invoke).toHaveBeenCalledTimes(1)
    expect(host.invoke).toHaveBeenCalledWith('request_version')
    expect(wrapper.find('[data-test="status"]').text()).toBe('正在检查更新...')
    expect(agree().attributes('disabled')).toBeDefined()
    expect(confirm().attributes('disabled')).toBeDefined()

    version.resolve(201)
    await flushPromises()
    expect(wrapper.find('[data-test="status"]').text()).toBe('')
    expect(agree().attributes('disabled')).toBeUndefined()
    // Unlocked but not yet ticked: "确定" waits for the tick.
    expect(confirm().attributes('disabled')).toBeDefined()
    await agree().setValue(true)
    expect(confirm().attributes('disabled')).toBeUndefined()
    await agree().setValue(false)
    expect(confirm().attributes('disabled')).toBeDefined()
  })

  it.each([
    ['200', true, () => version.resolve(200)],
    ['201', false, () => version.resolve(201)],
    ['500', false, () => version.resolve(500)],
    ['the text "200"', false, () => version.resolve('200')],
    ['a refusal', false, () => version.reject(new Error('timeout'))],
  ])('answer %s shows the update link: %s', async (_label, shown, answer) => {
    const { wrapper, agree } = await startPage()
    expect(wrapper.find('[data-test="update"]').exists()).toBe(false)
    answer()
    await flushPromises()
    expect(wrapper.find('[data-test="update"]').exists()).toBe(shown)
    expect(agree().attributes('disabled')).toBeUndefined()
  })

  it('update link: opens the web site, then closes the window', async () => {
    const { wrapper } = await startPage()
    version.resolve(200)
    await flushPromises()
    const link = wrapper.find('[data-test="update"]')
    // The text ends in a blank, which the link keeps.
    expect(link.element.textContent).toBe('有新版本更新 ')
    expect(link.classes()).toContain('update-link')
    await link.trigger('click')
    await flushPromises()
    expect(host.shellOpen).toHaveBeenCalledWith(SITE_URL)
    expect(host.closeWindow).toHaveBeenCalledTimes(1)
    expect(host.shellOpen.mock.invocationCallOrder[0]).toBeLessThan(host.closeWindow.mock.invocationCallOrder[0])
  })

  it('update link: keeps the window when the web site could not be opened', async () => {
    host.shellOpen.mockRejectedValue(new Error('target not allowed'))
    const { wrapper } = await startPage()
    version.resolve(200)
    await flushPromises()
    await wrapper.find('[data-test="update"]').trigger('click')
    await flushPromises()
    expect(host.closeWindow).not.toHaveBeenCalled()
    expect(document.body.textContent).toContain('target not allowed')
  })

  it('"确定" goes to the style and folder page with an empty query', async () => {
    const { router, agree, confirm } = await startPage()
    version.resolve(201)
    await flushPromises()
    await agree().setValue(true)
    await confirm().trigger('click')
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('Home'))
    expect(router.currentRoute.value.query).toEqual({})
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { host, resetHostMock } from '@/testing/hostMock'
import { mountAt } from '@/testing/mountPage'

vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)

beforeEach(() => {
  resetHostMock()
  host.invoke.mockResolvedValue(201)
})

afterEach(() => {
  document.body.innerHTML = ''
})

function resizeTo(height: number): void {
  Object.defineProperty(window, 'innerHeight', { value: height, configurable: true })
  window.dispatchEvent(new Event('resize'))
}

describe('scrolling areas follow the window height', () => {
  it.each([
    ['start page', '/', 110],
    ['style and folder page', '/home', 325],
  ])('%s (%s): inner height minus %i pixels', async (_page, path, margin) => {
    resizeTo(650)
    const { wrapper } = await mountAt(path)
    const area = () => wrapper.find('.el-scrollbar__wrap').attributes('style')
    expect(area()).toContain(`height: ${650 - margin}px`)
    resizeTo(900)
    await nextTick()
    expect(area()).toContain(`height: ${900 - margin}px`)
    wrapper.unmount()
  })
})

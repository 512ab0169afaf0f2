import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { emitHostEvent, listenerCount, resetHostMock } from '@/testing/hostMock'
import { eventBus } from './eventBus'
import { installCleaningSubscriptions, usePageEvent } from './events'
import { DATA_KINDS, KIND_ROADS } from './kinds'

vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)

const toast = vi.hoisted(() => vi.fn())
vi.mock('element-plus', () => ({ ElMessage: { error: toast } }))

beforeEach(() => {
  resetHostMock()
  toast.mockReset()
})

describe('page-bound events', () => {
  const seen: unknown[] = []
  const Page = defineComponent({
    setup() {
      usePageEvent('balance_data', (rows) => seen.push(rows))
      return () => h('div')
    },
  })

  afterEach(() => {
    seen.length = 0
  })

  it('reach only the page on screen, once per arrival however often it was shown', () => {
    for (let visit = 0; visit < 3; visit++) mount(Page).unmount()
    emitHostEvent('balance_data', 'while away')
    expect(seen).toEqual([])

    const shown = mount(Page)
    emitHostEvent('balance_data', [['科目编码']])
    expect(seen).toEqual([[['科目编码']]])
    shown.unmount()
    expect(listenerCount('balance_data')).toBe(0)
  })
})

describe('cleaning end and error', () => {
  it.each(DATA_KINDS.map((kind) => [kind, KIND_ROADS[kind]] as const))(
    '%s: one ableOK per end and one toast per error, however often installed',
    (_kind, road) => {
      const ableOK = vi.fn()
      const offBus = eventBus.on('ableOK', ableOK)
      const uninstall = installCleaningSubscriptions()
      installCleaningSubscriptions()
      try {
        emitHostEvent(road.cleanedEvent, '')
        expect(ableOK).toHaveBeenCalledTimes(1)
        expect(ableOK).toHaveBeenCalledWith('1')
        emitHostEvent(road.errorEvent, '第3行金额格式错误')
        expect(toast).toHaveBeenCalledTimes(1)
        expect(toast).toHaveBeenCalledWith('第3行金额格式错误')
        expect(ableOK).toHaveBeenCalledTimes(1)
      } finally {
        uninstall()
        offBus()
      }
    },
  )

  it('ignore the other kinds’ data and output events', () => {
    const ableOK = vi.fn()
    const offBus = eventBus.on('ableOK', ableOK)
    const uninstall = installCleaningSubscriptions()
    for (const name of ['balance_data', 'read_excel_error', 'write_error', 'change_finish'] as const) emitHostEvent(name, 'x')
    uninstall()
    offBus()
    expect(ableOK).not.toHaveBeenCalled()
    expect(toast).not.toHaveBeenCalled()
  })
})

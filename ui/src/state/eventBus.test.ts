import { beforeEach, describe, expect, it, vi } from 'vitest'
import { eventBus, resetEventBusForTests } from './eventBus'

beforeEach(resetEventBusForTests)

describe('page events', () => {
  it('reach every listener once', () => {
    const a = vi.fn()
    const b = vi.fn()
    const offA = eventBus.on('ableOK', a)
    eventBus.on('ableOK', b)
    eventBus.emit('ableOK', '1')
    offA()
    eventBus.emit('ableOK', '1')
    expect(a).toHaveBeenCalledTimes(1)
    expect(b).toHaveBeenCalledTimes(2)
  })

  it('sent while nobody listens wait for the next listener, and only that one', () => {
    const off = eventBus.on('ableOK', vi.fn())
    off()
    eventBus.emit('ableOK', '1')
    eventBus.emit('ableOK', '1')
    const next = vi.fn()
    eventBus.on('ableOK', next)
    expect(next).toHaveBeenCalledTimes(2)
    const later = vi.fn()
    eventBus.on('ableOK', later)
    expect(later).not.toHaveBeenCalled()
  })
})

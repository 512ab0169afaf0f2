import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { defineComponent, h, ref } from 'vue'
import KindSelect from './KindSelect.vue'

afterEach(() => {
  document.body.innerHTML = ''
})

function mountSelect(kind: string) {
  const model = ref(kind)
  const changes: string[] = []
  const Host = defineComponent({
    render: () =>
      h(KindSelect, {
        modelValue: model.value,
        'onUpdate:modelValue': (value: string) => (model.value = value),
        onChange: (value: string) => changes.push(value),
      }),
  })
  const wrapper = mount(Host, { attachTo: document.body, global: { plugins: [ElementPlus] } })
  const root = () => wrapper.find('[data-test="kind"]')
  const built = () => root().find('input').exists()
  const options = () =>
    [...document.querySelectorAll<HTMLElement>('.el-select-dropdown__item')].filter((el) => !el.closest('[style*="display: none"]'))
  return { wrapper, model, changes, root, built, options }
}

describe('kind select', () => {
  it('stays a drawing of a closed select until touched, showing the kind or the placeholder', () => {
    for (const [kind, text] of [
      ['序时账', '序时账'],
      ['', '请选择'],
    ]) {
      const select = mountSelect(kind)
      expect(select.built()).toBe(false)
      expect(select.root().text()).toBe(text)
      expect(select.root().find('.el-select__placeholder').classes('is-transparent')).toBe(kind === '')
      select.wrapper.unmount()
    }
  })

  it('a left press builds the kit’s select open; choosing reports the kind', async () => {
    const select = mountSelect('')
    await select.root().trigger('mousedown', { button: 2 })
    await flushPromises()
    expect(select.built()).toBe(false)
    await select.root().trigger('mousedown', { button: 0 })
    await flushPromises()
    expect(select.built()).toBe(true)
    expect(select.options().map((el) => el.textContent?.trim())).toEqual(['科目余额表', '序时账', '辅助科目余额表', '辅助明细账'])
    select.options()[3].click()
    await flushPromises()
    expect(select.model.value).toBe('辅助明细账')
    expect(select.changes).toEqual(['辅助明细账'])
  })

  it('a resting pointer builds it with its clear button; clearing gives the empty text', async () => {
    const select = mountSelect('科目余额表')
    await select.root().trigger('mouseenter')
    await select.root().trigger('mouseleave')
    await new Promise((r) => setTimeout(r, 200))
    expect(select.built()).toBe(false)

    await select.root().trigger('mouseenter')
    await vi.waitFor(() => expect(select.root().find('.el-select__clear').exists()).toBe(true))
    await select.root().find('.el-select__clear').trigger('click')
    await flushPromises()
    expect(select.model.value).toBe('')
    expect(select.changes).toEqual([''])
  })

  it('keyboard focus builds it focused', async () => {
    const select = mountSelect('')
    select.root().find<HTMLElement>('.el-select__wrapper').element.focus()
    await select.root().trigger('focusin')
    await flushPromises()
    expect(select.built()).toBe(true)
    expect(document.activeElement?.closest('[data-test="kind"]')).not.toBeNull()
    expect(select.options()).toEqual([])
  })
})

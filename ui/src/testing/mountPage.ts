// Mounts a page the way the program shows it: Element Plus in Chinese and the real route
// table, on a memory history so tests can read where a page went.
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import { createMemoryHistory, createRouter, type LocationQueryRaw } from 'vue-router'
import { defineComponent, h } from 'vue'
import { RouterView } from 'vue-router'
import { routes } from '@/router'

export async function mountAt(path: string, query: LocationQueryRaw = {}) {
  const router = createRouter({ history: createMemoryHistory(), routes })
  await router.push({ path, query })
  await router.isReady()
  const Root = defineComponent({
    render: () => h(RouterView, { key: router.currentRoute.value.fullPath }),
  })
  const wrapper = mount(Root, {
    attachTo: document.body,
    global: { plugins: [router, [ElementPlus, { locale: zhCn }]] },
  })
  await flushPromises()
  return { wrapper, router }
}

/** A promise with its resolve and reject at hand, for answers that arrive when a test says. */
export function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: Error) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

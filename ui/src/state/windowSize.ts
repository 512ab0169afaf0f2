import { onScopeDispose, ref, type Ref } from 'vue'

/** The window's inner height, kept up to date while the calling page exists. */
export function useInnerHeight(): Ref<number> {
  const height = ref(window.innerHeight)
  const update = () => {
    height.value = window.innerHeight
  }
  window.addEventListener('resize', update)
  onScopeDispose(() => window.removeEventListener('resize', update))
  return height
}

import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import { DATA_KINDS, KIND_ROADS } from '@/state/kinds'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Start', component: () => import('@/pages/start/StartPage.vue') },
  { path: '/home', name: 'Home', component: () => import('@/pages/home/HomePage.vue') },
  { path: '/option', name: 'Option', component: () => import('@/pages/option/OptionPage.vue') },
  // One mapping page per data kind; each knows its kind from the route.
  ...DATA_KINDS.map((kind): RouteRecordRaw => ({
    path: KIND_ROADS[kind].path,
    name: KIND_ROADS[kind].routeName,
    component: () => import('@/pages/mapping/MappingPage.vue'),
    props: { kind },
  })),
]

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}

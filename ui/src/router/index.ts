import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Start', component: () => import('@/pages/start/StartPage.vue') },
  { path: '/home', name: 'Home', component: () => import('@/pages/home/HomePage.vue') },
  { path: '/option', name: 'Option', component: () => import('@/pages/option/OptionPage.vue') },
]

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}

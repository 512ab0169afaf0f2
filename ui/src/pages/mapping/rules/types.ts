// The records the mapping rules share with the host commands; the host contract holds them.
export type { Cell, SavedMapping } from '@/host/contract'

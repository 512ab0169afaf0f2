// Hints under the parameter fields of the voucher-line pages. They only inform: the page never
// validates the form before a cleaning.
import type { FormItemRule } from 'element-plus'
import type { Clearing } from './rules'

type Check = (clearing: Clearing) => string | null

const yearHint: Check = ({ year }) => {
  if (year === null || year === 0) return '会计年度不能为空'
  return year >= 1000 && year <= 9999 ? null : '必须位年度数字'
}

export const FIELD_HINTS: Record<string, { check: Check; trigger: 'change' | 'blur' }> = {
  year: { check: yearHint, trigger: 'change' },
  column_name: {
    check: ({ column_name, keywords }) => (!column_name && keywords ? '剔除某数据列不能为空' : null),
    trigger: 'change',
  },
  keywords: {
    check: ({ column_name, keywords }) => (!keywords && column_name ? '删除关键字不能为空' : null),
    trigger: 'blur',
  },
  account_num: {
    check: ({ account_num }) => (account_num ? null : '核算项目类型编号不能为空，必须与辅助余额表一致'),
    trigger: 'blur',
  },
  account_name: {
    check: ({ account_name }) => (account_name ? null : '核算项目类型名称不能为空，必须与辅助余额表一致'),
    trigger: 'blur',
  },
}

/** Form rules showing the hints of the given fields, read from `clearing` when they fire. */
export function hintRules(clearing: Clearing, fields: readonly string[]): Record<string, FormItemRule[]> {
  const rules: Record<string, FormItemRule[]> = {}
  for (const field of fields) {
    const hint = FIELD_HINTS[field]
    if (!hint) continue
    rules[field] = [
      {
        trigger: hint.trigger,
        validator: (_rule, _value, callback) => {
          const text = hint.check(clearing)
          callback(text === null ? undefined : new Error(text))
        },
      },
    ]
  }
  return rules
}

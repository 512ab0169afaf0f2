// Page side of bench/app_message_delivery.cpp: makes one message text shaped like a
// journal cleaning command (rows of ledger cells, mostly Chinese text) and hands it to
// the host in each of the ways compared, one run at a time; the host says when it holds
// the whole text as UTF-8.
import { takeLongestStall } from "./stall.js";

const params = new URLSearchParams(location.search);
const rowCount = Number(params.get("rows") ?? 500000);
const runs = Number(params.get("runs") ?? 3);
const ways = (params.get("ways") ?? "string,parts,post").split(",");
const PART_CHARS = Number(params.get("partChars") ?? 1 << 20);

const handlers = window.webkit.messageHandlers;
const control = (value) => handlers.benchControl.postMessage(JSON.stringify(value));
const wallNow = () => performance.timeOrigin + performance.now();

const ACCOUNTS = [["1001", "库存现金"], ["1002.01", "银行存款-工商银行"], ["1002.02", "银行存款-建设银行"],
  ["1122.01", "应收账款-客户"], ["1405", "库存商品"], ["2202.01", "应付账款-供应商"],
  ["2211.01", "应付职工薪酬-工资"], ["2221.01.01", "应交税费-应交增值税-进项税额"], ["6001", "主营业务收入"],
  ["6401", "主营业务成本"], ["6601.03", "销售费用-差旅费"], ["6602.01", "管理费用-办公费"]];
const VERBS = ["收到", "支付", "报销", "计提", "结转", "购买", "销售", "预付", "归还", "缴纳"];
const THINGS = ["货款", "差旅费", "办公用品", "工资", "增值税", "房租", "水电费", "运费", "广告费", "借款利息"];
const WHO = ["华东公司", "星河贸易", "明远科技", "张三", "李四", "王五", "蓝海物流", "中信建材"];
const PREPARERS = ["张会计", "李出纳", "王主管"];

function makeText(rows) {
  let seed = 20230315;
  const next = (n) => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return (seed >>> 8) % n;
  };
  const lines = new Array(rows);
  let voucher = 1, line = 0;
  for (let r = 0; r < rows; r++) {
    if (line === 0 || next(10) < 3) {
      voucher++;
      line = 0;
    }
    line++;
    const [code, name] = ACCOUNTS[next(ACCOUNTS.length)];
    const amount = next(10000000) / 100;
    const debit = next(2) === 0;
    const month = String(Math.floor(r / 41667) % 12 + 1).padStart(2, "0");
    lines[r] = JSON.stringify([`2023-${month}-${String(r % 28 + 1).padStart(2, "0")}`, `2023-${month}`, "记",
      voucher, line, `${VERBS[next(10)]}${WHO[next(8)]}${THINGS[next(10)]}${next(300)}号，附单据${next(9) + 1}张（已核对发票）`, code, name,
      debit ? amount : 0, debit ? 0 : amount, "人民币", PREPARERS[voucher % 3]]);
  }
  const columns = { date: 0, period: 1, kind: 2, number: 3, line: 4, summary: 5, code: 6, name: 7, debit: 8,
    credit: 9, currency: 10, preparer: 11 };
  return `{"id":7,"cmd":"cleaning_chronological","args":{"path":"/home/用户/账套/序时账.xlsx",` +
    `"sheetName":"序时账","columns":${JSON.stringify(columns)},"data":[${lines.join(",")}]}}`;
}

// FNV-1a over the UTF-8 bytes: the host checks it holds exactly this text.
function digest(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193);
  return h >>> 0;
}

const send = {
  string: (text) => handlers.benchMessage.postMessage(text),
  bytes: (text) => handlers.benchMessage.postMessage(new TextEncoder().encode(text)),
  parts: (text) => {
    for (let at = 0; at < text.length; ) {
      let end = Math.min(at + PART_CHARS, text.length);
      // Never split a surrogate pair.
      if (end < text.length && (text.charCodeAt(end) & 0xfc00) === 0xdc00) end--;
      handlers.benchPart.postMessage(text.slice(at, end));
      at = end;
    }
    control({ kind: "partsEnd" });
  },
  post: (text) => {
    void fetch("/__message", { method: "POST", body: text });
  },
};


let received = null;
window.benchReceived = () => received?.();
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const t0 = performance.now();
  const text = makeText(rowCount);
  const madeMs = performance.now() - t0;
  let bytes = new TextEncoder().encode(text);
  control({ kind: "ready", chars: text.length, bytes: bytes.length, digest: digest(bytes), madeMs });
  bytes = null;
  await pause(1000);
  for (let run = 1; run <= runs; run++) {
    for (const way of ways) {
      const done = new Promise((resolve) => (received = resolve));
      control({ kind: "mark", way, run, wall: wallNow() });
      takeLongestStall();
      const start = performance.now();
      send[way](text);
      const sendCallMs = performance.now() - start;
      await done;
      // The report waits for the page's thread to be free again.
      await pause(0);
      control({ kind: "report", way, run, sendCallMs, pageStallMs: takeLongestStall() });
      await pause(1500);
    }
  }
  control({ kind: "end" });
}

requestAnimationFrame(() => void main());

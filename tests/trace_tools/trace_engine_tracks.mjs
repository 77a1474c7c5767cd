// Loads a Trace Event Format file with the trace engine of the browsers'
// performance panel and prints what it found, one line each:
//   bounds MIN_US MAX_US
//   process PID NAME
//   thread PID TID NAME
//   entry PID TID PHASE DURATION_US|- CATEGORIES NAME
//   instant PID SCOPE CATEGORIES NAME      (every instant the engine read)
import fs from 'node:fs';
import * as Trace from '@paulirish/trace_engine';

// The engine expects a browser's DOMRect.
globalThis.DOMRect ??= class DOMRect {
  constructor(x = 0, y = 0, width = 0, height = 0) {
    Object.assign(this, {x, y, width, height});
  }
};

const events = JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).traceEvents;
const model = Trace.TraceModel.Model.createWithAllHandlers();
await model.parse(events);
const parsed = model.parsedTrace();
const data = parsed.data;
console.log(`bounds ${data.Meta.traceBounds.min} ${data.Meta.traceBounds.max}`);
for (const [pid, meta] of data.Meta.processNames)
  console.log(`process ${pid} ${meta.args.name}`);
for (const [pid, proc] of data.Renderer.processes) {
  for (const [tid, thread] of proc.threads) {
    console.log(`thread ${pid} ${tid} ${thread.name}`);
    for (const e of thread.entries)
      console.log(`entry ${pid} ${tid} ${e.ph} ${e.dur === undefined ? '-' : e.dur} ${e.cat} ${e.name}`);
  }
}
for (const e of parsed.traceEvents)
  if (e.ph === 'I' || e.ph === 'i')
    console.log(`instant ${e.pid} ${e.s ?? 't'} ${e.cat} ${e.name}`);

// A stand-in for the program's window.qvHost, installed before the page's own
// scripts. It records every call and subscription and answers from a table
// that the test sets: per operation name, { value }, { error }, or
// { pending: true } (held until the test settles it). Unknown operations
// answer null.
(({ ids, answers }) => {
  const names = {};
  for (const [name, id] of Object.entries(ids)) names[id] = name;
  const listeners = {};
  const qv = {
    log: [],
    answers: answers || {},
    pending: {},
    drags: 0,
    set(name, answer) {
      qv.answers[name] = answer;
    },
    calls(name) {
      return qv.log.filter((e) => e.kind === 'call' && e.name === name).map((e) => e.args);
    },
    emit(name, ...data) {
      (listeners[name] || []).slice().forEach((cb) => cb(...data));
    },
    listening(name) {
      return (listeners[name] || []).length;
    },
    settle(name, answer) {
      const list = qv.pending[name] || [];
      const p = list.shift();
      if (!p) throw new Error('nothing pending for ' + name);
      if (answer && 'error' in answer) p.reject(new Error(answer.error));
      else p.resolve(answer ? answer.value : null);
    },
  };
  window.__qv = qv;
  window.qvHost = {
    os: 'linux',
    call(id, args) {
      const name = names[id] || '#' + id;
      qv.log.push({ kind: 'call', name, args: JSON.parse(JSON.stringify(args)) });
      const a = qv.answers[name];
      return new Promise((resolve, reject) => {
        if (a && a.pending) {
          (qv.pending[name] = qv.pending[name] || []).push({ resolve, reject });
          return;
        }
        const v = a && Array.isArray(a.sequence) ? a.sequence.shift() || { value: null } : a;
        if (v && 'error' in v) reject(new Error(v.error));
        else resolve(v ? JSON.parse(JSON.stringify(v.value ?? null)) : null);
      });
    },
    on(name, cb) {
      qv.log.push({ kind: 'on', name });
      (listeners[name] = listeners[name] || []).push(cb);
      return () => {
        listeners[name] = (listeners[name] || []).filter((x) => x !== cb);
      };
    },
    startDrag() {
      qv.drags++;
    },
  };
})

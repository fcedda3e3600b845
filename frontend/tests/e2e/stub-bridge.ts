// A stand-in for the desktop shell's script bridge: it records every call and answers from a
// script the test gives; tests can change answers and emit events while the page runs.

export type Answer = { value: unknown; delayMs?: number } | { error: unknown; delayMs?: number };
export type AnswerScript = Record<string, Answer>;

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Runs in the page before its scripts (serialised by Playwright: keep it self-contained). */
export function installStubBridge(script: AnswerScript) {
  const w = window as unknown as Record<string, any>;
  const calls: RecordedCall[] = [];
  const answers: AnswerScript = { ...script };
  const callbacks = new Map<number, (data: unknown) => void>();
  const listeners: Array<{ event: string; eventId: number; handler: number }> = [];
  let nextCallback = 1;
  let nextEvent = 1;
  w.__qvCalls = calls;
  w.__qvAnswers = answers;
  w.__qvEmit = (event: string, payload: unknown) => {
    for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id: l.eventId, payload });
  };
  w.__QV_BRIDGE__ = {
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === "plugin:event|listen") {
        const eventId = nextEvent++;
        listeners.push({ event: args.event as string, eventId, handler: args.handler as number });
        return Promise.resolve(eventId);
      }
      if (cmd === "plugin:event|unlisten") {
        const i = listeners.findIndex((l) => l.eventId === args.eventId);
        if (i >= 0) listeners.splice(i, 1);
        return Promise.resolve(null);
      }
      const answer = answers[cmd];
      if (!answer) return Promise.reject(`Command ${cmd} not found`);
      return new Promise((resolve, reject) => {
        const settle = () => ("error" in answer ? reject(answer.error) : resolve(JSON.parse(JSON.stringify(answer.value ?? null))));
        if (answer.delayMs) setTimeout(settle, answer.delayMs);
        else settle();
      });
    },
    transformCallback(fn: (data: unknown) => void) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  };
}

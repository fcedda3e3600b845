// A stand-in for the desktop shell's script bridge: it records every call and answers from a
// script the test gives; tests can change answers and emit events while the page runs.

import type { CommandName } from "../../src/bridge";

export type Answer = { value: unknown; delayMs?: number } | { error: unknown; delayMs?: number } | { hold: true; delayMs?: number };
/** Scripted answers by command name; a command without one rejects as unknown. */
export type AnswerScript = Partial<Record<CommandName, Answer>>;

export interface RecordedCall {
  cmd: CommandName;
  args: Record<string, unknown>;
}

/** Runs in the page before its scripts (serialised by Playwright: keep it self-contained). */
export function installStubBridge(script: AnswerScript) {
  const w = window as unknown as Record<string, any>;
  const calls: RecordedCall[] = [];
  const answers: Record<string, Answer | undefined> = { ...script };
  const callbacks = new Map<number, (data: unknown) => void>();
  const listeners: Array<{ event: string; eventId: number; handler: number }> = [];
  let nextCallback = 1;
  let nextEvent = 1;
  // Calls answered `{ hold: true }` wait here until the test settles them with `__qvSettle`.
  const held: Record<string, Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }>> = {};
  w.__qvCalls = calls;
  w.__qvAnswers = answers;
  w.__qvListeners = (event: string) => listeners.filter((l) => l.event === event).length;
  w.__qvHeld = (cmd: string) => held[cmd]?.length ?? 0;
  w.__qvSettle = (cmd: string, outcome: { value?: unknown; error?: unknown }) => {
    const next = held[cmd]?.shift();
    if (!next) throw new Error(`no held call of ${cmd}`);
    if ("error" in outcome) next.reject(outcome.error);
    else next.resolve(outcome.value ?? null);
  };
  w.__qvEmit = (event: string, payload: unknown) => {
    for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id: l.eventId, payload });
  };
  w.__QV_BRIDGE__ = {
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd: cmd as CommandName, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === "plugin:event|listen") {
        const eventId = nextEvent++;
        const subscribe = () => {
          listeners.push({ event: args.event as string, eventId, handler: args.handler as number });
          return eventId;
        };
        const delay = answers[cmd]?.delayMs;
        return delay ? new Promise((resolve) => setTimeout(() => resolve(subscribe()), delay)) : Promise.resolve(subscribe());
      }
      if (cmd === "plugin:event|unlisten") {
        const i = listeners.findIndex((l) => l.eventId === args.eventId);
        if (i >= 0) listeners.splice(i, 1);
        return Promise.resolve(null);
      }
      const answer = answers[cmd];
      if (!answer) return Promise.reject(`Command ${cmd} not found`);
      if ("hold" in answer) return new Promise((resolve, reject) => (held[cmd] ??= []).push({ resolve, reject }));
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

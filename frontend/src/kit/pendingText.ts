import { useEffect, useMemo, useRef } from "preact/hooks";

/**
 * A text field hands what is typed to its owner once the typing pauses, when the field loses
 * focus and on Enter, not at every key: a key then costs the browser's own input handling and
 * nothing else, however much the owner derives from the value (whole steps, machine lists,
 * summaries, checks). A page that is slow to take keys falls behind the keyboard, and the
 * engine hands it a click while keys still wait, which sends the rest of the text to the clicked
 * field.
 *
 * Whatever reads or replaces the answers (Next, Back, the sidebar, Validate, an import) calls
 * {@link flushPendingText} first: every field with text not handed over yet hands it over then,
 * synchronously, so nothing typed is ever lost or read stale.
 */
export const TEXT_PAUSE_MS = 200;

const pending = new Set<() => void>();

/** Hands every field's unpublished text to its owner now; true when there was any. */
export function flushPendingText(): boolean {
  if (pending.size === 0) return false;
  for (const publish of [...pending]) publish();
  return true;
}

export interface PendingText {
  /** What the field shows: the text typed and not handed over yet, else the owner's value. */
  text: string;
  /** Takes a key's new text: hands it over once the typing pauses. */
  onInput: (text: string) => void;
  /** Hands the pending text over now (blur, Enter). */
  publish: () => void;
}

/**
 * The text of a field whose owner holds `value` and takes changes through `onChange`. A change
 * of `value` made by someone else (an import, a reset, a list that moved) replaces text not yet
 * handed over. A field that goes away hands its pending text over first (a field of a choice
 * that changed without the field losing focus).
 */
export function usePendingText(value: string, onChange: ((text: string) => void) | undefined): PendingText {
  const typed = useRef<string | null>(null);
  const seen = useRef(value);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;
  const ops = useMemo(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const cancel = () => {
      clearTimeout(timer);
      timer = undefined;
      pending.delete(publish);
    };
    function publish() {
      const text = typed.current;
      cancel();
      if (text === null) return;
      typed.current = null;
      onChangeRef.current?.(text);
    }
    const onInput = (text: string) => {
      typed.current = text;
      clearTimeout(timer);
      timer = setTimeout(publish, TEXT_PAUSE_MS);
      pending.add(publish);
    };
    return { cancel, publish, onInput };
  }, []);
  if (value !== seen.current) {
    seen.current = value;
    if (typed.current !== null && typed.current !== value) {
      ops.cancel();
      typed.current = null;
    }
  }
  useEffect(() => ops.publish, []);
  return { text: typed.current ?? value, onInput: ops.onInput, publish: ops.publish };
}

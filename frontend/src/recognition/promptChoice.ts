// The recognition template of one manual run on a model server: a built-in preset, one of the
// user's templates, or the current custom prompt. Recognising a history record again asks for it
// (the window's dialog answers); the choice applies to that run only and changes no setting.
import { useSyncExternalStore } from "react";
import { listenerSet } from "../state/listenerSet";
import { type AppSettings } from "../app-settings";

export const PRESETS = ["general", "table", "code", "formula", "plaintext"] as const;
export type Preset = (typeof PRESETS)[number];
export const isPreset = (value: unknown): value is Preset => PRESETS.includes(value as Preset);

export interface PromptTemplate {
  id: string;
  name: string;
  prompt: string;
}

export type PromptChoice =
  | { kind: "preset"; preset: Preset }
  | { kind: "template"; id: string; name: string; prompt: string }
  | { kind: "custom"; prompt: string };

/** The user's templates that can be used: an id, a name and a prompt that is not blank. */
export function promptTemplates(settings: AppSettings): PromptTemplate[] {
  const list = (settings as { custom_prompt_templates?: unknown }).custom_prompt_templates;
  if (!Array.isArray(list)) return [];
  const seen = new Set<string>();
  const out: PromptTemplate[] = [];
  for (const entry of list) {
    const { id, name, prompt } = (entry ?? {}) as Record<string, unknown>;
    if (typeof id !== "string" || id === "" || seen.has(id) || typeof prompt !== "string" || prompt.trim() === "") continue;
    seen.add(id);
    out.push({ id, name: typeof name === "string" && name.trim() !== "" ? name.trim() : id, prompt });
  }
  return out;
}

/**
 * The value the settings use now: a built-in preset, "custom-<id>" for the template whose prompt
 * is the custom prompt, else "custom" ("auto" and unknown presets recognise as "general").
 */
export function activeChoiceValue(settings: AppSettings): string {
  const preset = settings.ocr_prompt_preset;
  if (preset !== "custom") return isPreset(preset) ? preset : "general";
  const template = promptTemplates(settings).find((tpl) => tpl.prompt === settings.custom_prompt);
  return template ? `custom-${template.id}` : "custom";
}

/** The choice a dialog value stands for, or null for a value that names nothing (any more). */
export function choiceFromValue(value: string, settings: AppSettings): PromptChoice | null {
  if (isPreset(value)) return { kind: "preset", preset: value };
  if (value === "custom") return settings.custom_prompt.trim() === "" ? null : { kind: "custom", prompt: settings.custom_prompt };
  if (!value.startsWith("custom-")) return null;
  const template = promptTemplates(settings).find((tpl) => `custom-${tpl.id}` === value);
  return template ? { kind: "template", id: template.id, name: template.name, prompt: template.prompt } : null;
}

// The pending question of the dialog: one at a time; a new one answers the old with null.
interface Question {
  sequence: number;
  initial: string;
  answer: (choice: PromptChoice | null) => void;
}
let question: Question | null = null;
let sequence = 0;
const listeners = listenerSet();
const emit = () => {
  listeners.notify();
};

/** Asks the window's dialog; resolves with the chosen template, or null when the user cancels. */
export function askPromptChoice(settings: AppSettings): Promise<PromptChoice | null> {
  question?.answer(null);
  return new Promise((resolve) => {
    const mine: Question = {
      sequence: ++sequence,
      initial: activeChoiceValue(settings),
      answer: (choice) => {
        if (question !== mine) return;
        question = null;
        emit();
        resolve(choice);
      },
    };
    question = mine;
    emit();
  });
}

export function pendingPromptChoice(): Question | null {
  return question;
}

export function usePendingPromptChoice(): Question | null {
  return useSyncExternalStore(
    (listener) => {
      return listeners.subscribe(listener);
    },
    pendingPromptChoice,
  );
}

// How a change's before and after values read.
import type { Translator } from "../../i18n/catalogue";

function objectOf(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** The text shown for one value of a change of `field`. */
export function valueText(t: Translator, field: string, value: unknown): string {
  if (value === null || value === undefined || value === "") return t("ai_history_empty_value");
  const object = objectOf(value);
  if (field === "text") {
    if (typeof value === "string") return value;
    if (object && typeof object.text === "string") return object.text;
  }
  if (field === "group") {
    if (!object) return t("ai_history_empty_value");
    const name = typeof object.name === "string" && object.name.trim() ? object.name : t("ai_history_unnamed_group");
    return typeof object.position === "number" ? `${name} · ${t("ai_history_group_position", object.position + 1)}` : name;
  }
  if (field === "cleanup") {
    return object && typeof object.reason === "string" && object.reason ? object.reason : t("ai_history_empty_value");
  }
  if (field === "record") {
    for (const key of ["name", "text", "filename"]) if (object && typeof object[key] === "string" && object[key]) return String(object[key]);
    return t("ai_history_created_record");
  }
  if (typeof value === "string") return value;
  return JSON.stringify(value, null, 2);
}

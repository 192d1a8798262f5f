// What every registered view receives; kept apart from the registry, which imports the views.
import type { Translator } from "../i18n/catalogue";

export interface ViewProps {
  t: Translator;
}

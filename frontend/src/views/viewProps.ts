// What every registered view receives; kept apart from the registry, which imports the views.
import type { Translator } from "../i18n/catalogue";

export interface ViewProps {
  t: Translator;
  /** Whether the drawer or dialog holding the view is shown (views stay mounted after closing). */
  open?: boolean;
}

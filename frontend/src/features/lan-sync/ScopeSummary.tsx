// The scope a group shares, as a short list: each category that is on with its options, the
// categories left out, and how to change it (a button, or a line when that comes later).
import { Button, Typography } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { scopeSummary } from "./scope";

const { Text } = Typography;

export function ScopeSummary({
  t,
  scope,
  title,
  onChange,
  changeLater,
}: {
  t: Translator;
  scope: unknown;
  title: string;
  /** Opens the scope editor. */
  onChange?: () => void;
  /** Said instead of a button where the scope can only be changed later. */
  changeLater?: string;
}) {
  const { shared, left } = scopeSummary(t, scope);
  return (
    <div className="lan-scope-summary" data-testid="lan-scope-summary">
      <Text type="secondary">{title}</Text>
      {shared.length === 0 ? (
        <Text>{t("lan_sync_scope_nothing")}</Text>
      ) : (
        <ul className="lan-scope-list">
          {shared.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
      {left.length > 0 && <Text type="secondary">{t("lan_sync_scope_left_out", left.join(t("list_separator")))}</Text>}
      {changeLater && <Text type="secondary">{changeLater}</Text>}
      {onChange && (
        <Button size="small" className="lan-scope-change" onClick={onChange}>
          {t("lan_sync_scope_change")}
        </Button>
      )}
    </div>
  );
}

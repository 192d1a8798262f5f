// The control at the end of every paged list: a button that loads the next page, also pressed
// automatically when it scrolls into view (not while loading or disabled).
import { Button } from "antd";
import { useEffect, useRef } from "react";
import type { Translator } from "../../i18n/catalogue";
import { LoadOnce } from "./loadOnce";

export interface LoadMoreProps {
  t: Translator;
  /** The list's query identity and cursor; one load per key. */
  pageKey: string;
  loading: boolean;
  disabled?: boolean;
  onLoad: () => void;
  className?: string;
}

export function LoadMore({ t, pageKey, loading, disabled = false, onLoad, className }: LoadMoreProps) {
  const gate = useRef(new LoadOnce());
  const button = useRef<HTMLButtonElement>(null);
  const latest = useRef({ pageKey, loading, disabled, onLoad });
  latest.current = { pageKey, loading, disabled, onLoad };

  useEffect(() => {
    if (!loading) gate.current.settled();
  }, [loading]);

  useEffect(() => {
    const element = button.current;
    if (!element || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      const now = latest.current;
      if (gate.current.auto(now.pageKey, now.loading || now.disabled)) now.onLoad();
    });
    observer.observe(element);
    return () => observer.disconnect();
    // A new page key is a new page: observe again so a control still in view loads it.
  }, [pageKey, loading, disabled]);

  return (
    <div className={`load-more${className ? ` ${className}` : ""}`}>
      <Button
        ref={button}
        size="small"
        loading={loading}
        disabled={disabled}
        data-page-key={pageKey}
        onClick={() => {
          if (!disabled && gate.current.click(pageKey)) onLoad();
        }}
      >
        {loading ? t("loading") : t("content_load_more")}
      </Button>
    </div>
  );
}

// One registered view inside its error boundary and loading spinner. The table of views is the
// registry's (registry.tsx provides it when it loads), so a view may nest another one without
// importing the registry that imports it.
import { Spin } from "antd";
import { Suspense, type ComponentType } from "react";
import type { Translator } from "../i18n/catalogue";
import { LazyPanelBoundary } from "./LazyPanelBoundary";
import type { ViewName } from "./registry";
import type { ViewProps } from "./viewProps";

let views: Readonly<Record<string, ComponentType<ViewProps>>> = {};

export function provideViews(table: Readonly<Record<ViewName, ComponentType<ViewProps>>>): void {
  views = table;
}

export function RegisteredView(props: { name: ViewName; t: Translator; open?: boolean }) {
  const View = views[props.name];
  const { t } = props;
  return (
    <LazyPanelBoundary t={t}>
      <Suspense fallback={<div className="lazy-panel-spinner"><Spin delay={300} description={t("loading")} /></div>}>
        <View t={t} open={props.open} />
      </Suspense>
    </LazyPanelBoundary>
  );
}

// The component library's theme for a theme, accent and surface style, derived from
// the same palette as the document's custom properties.
import { theme as antdTheme, type ThemeConfig } from "antd";
import {
  BASE_PALETTES,
  CODE_FONT_FAMILY,
  FONT_SIZES,
  FONT_WEIGHT_STRONG,
  RADIUS,
  UI_FONT_FAMILY,
  mix,
  palette,
  surfaceTones,
  withAlpha,
  type Accent,
  type SurfaceStyle,
  type Theme,
} from "./tokens";

type MapToken = ReturnType<typeof antdTheme.defaultAlgorithm>;

export function componentTheme(theme: Theme, accent: Accent = "emerald", style: SurfaceStyle = "classic"): ThemeConfig {
  const r = palette(theme, accent);
  const t = surfaceTones(theme, style);
  const glass = style === "glass";
  const light = theme === "light";
  const highlight = `inset 0 1px 0 ${withAlpha("#ffffff", light ? 0.22 : 0.14)}`;
  const base = light ? antdTheme.defaultAlgorithm : antdTheme.darkAlgorithm;
  // The library derives its own tokens first; the accent and status colours then win over them.
  const accentOverride = (seed: Parameters<typeof antdTheme.defaultAlgorithm>[0], mapToken?: MapToken): MapToken => ({
    ...(mapToken ?? base(seed)),
    colorPrimary: r.primary,
    colorPrimaryHover: r.primaryHover,
    colorPrimaryActive: r.primaryActive,
    colorPrimaryBorder: r.focusBoundary,
    colorPrimaryBorderHover: r.primaryHover,
    colorSuccess: r.success,
    colorSuccessText: r.success,
    colorWarning: r.warning,
    colorWarningText: r.warning,
    colorError: r.danger,
    colorErrorText: r.danger,
  });
  const info = light ? "#0958d9" : "#69b1ff";
  const tag = (c: string, error = false) => ({
    bg: mix(c, r.panel, 0.06),
    border: mix(c, r.panel, 0.2),
    text: error ? mix(c, light ? "#000000" : "#ffffff", 0.9) : c,
  });
  const success = tag(r.success);
  const warning = tag(r.warning);
  const error = tag(r.danger, true);
  const infoTag = tag(info);
  const glassButtonShadow = (colour: string) => `${highlight}, 0 2px 6px ${withAlpha(colour, light ? 0.12 : 0.1)}`;
  return {
    algorithm: [base, accentOverride],
    token: {
      colorPrimary: r.primary,
      colorPrimaryHover: r.primaryHover,
      colorPrimaryActive: r.primaryActive,
      colorPrimaryBg: r.primarySoft,
      colorLink: r.primary,
      colorLinkHover: r.primaryHover,
      colorLinkActive: r.primaryActive,
      colorPrimaryBorder: r.focusBoundary,
      colorSuccess: r.success,
      colorWarning: r.warning,
      colorError: r.danger,
      controlOutline: r.primaryFocusOutline,
      lineWidthFocus: 2,
      borderRadius: RADIUS.default,
      borderRadiusSM: RADIUS.small,
      borderRadiusLG: RADIUS.large,
      fontFamily: UI_FONT_FAMILY,
      fontFamilyCode: CODE_FONT_FAMILY,
      fontSize: FONT_SIZES.default,
      fontSizeSM: FONT_SIZES.small,
      fontWeightStrong: FONT_WEIGHT_STRONG,
      colorBgLayout: r.page,
      colorBgBase: r.panel,
      colorBgContainer: t.dense,
      colorBorder: r.border,
      colorBorderSecondary: r.borderSubtle,
      colorTextBase: r.text,
      colorText: r.text,
      colorTextSecondary: r.textSecondary,
      colorTextDescription: r.textSecondary,
      colorTextPlaceholder: r.textPlaceholder,
      // Option lists, menus and popovers lie over the lists: see-through, the rows behind would
      // show between their options.
      colorBgElevated: BASE_PALETTES[theme].elevated,
      boxShadow: r.shadow,
    },
    components: {
      Segmented: {
        trackBg: "transparent",
        itemColor: r.textSecondary,
        itemSelectedBg: r.primarySoft,
        itemSelectedColor: r.primary,
        itemHoverBg: "transparent",
        itemActiveBg: "transparent",
        itemHoverColor: r.primaryHover,
        boxShadowTertiary: glass
          ? `inset 0 0 0 1px ${withAlpha(r.primary, 0.16)}, inset 0 2px 0 ${withAlpha("#ffffff", light ? 0.4 : 0.12)}, 0 2px 6px ${withAlpha(r.primary, 0.1)}`
          : "none",
      },
      Select: {
        selectorBg: t.control,
        optionActiveBg: r.optionActiveBackground,
        optionSelectedBg: r.optionSelectedBackground,
        optionSelectedColor: r.text,
        optionSelectedFontWeight: 600,
        optionFontSize: 13,
        optionHeight: 32,
        optionLineHeight: "20px",
        optionPadding: "4px 9px",
      },
      Tree: {
        nodeHoverBg: r.optionActiveBackground,
        nodeHoverColor: r.text,
        nodeSelectedBg: r.optionSelectedBackground,
        nodeSelectedColor: r.text,
      },
      Tag: {
        colorSuccessBg: success.bg,
        colorSuccessBorder: success.border,
        colorSuccessText: success.text,
        colorSuccess: success.text,
        colorWarningBg: warning.bg,
        colorWarningBorder: warning.border,
        colorWarningText: warning.text,
        colorWarning: warning.text,
        colorErrorBg: error.bg,
        colorErrorBorder: error.border,
        colorErrorText: error.text,
        colorError: error.text,
        colorInfoBg: infoTag.bg,
        colorInfoBorder: infoTag.border,
        colorInfoText: infoTag.text,
        colorInfo: infoTag.text,
      },
      Splitter: {
        controlItemBgHover: r.optionActiveBackground,
        controlItemBgActive: r.optionSelectedBackground,
        controlItemBgActiveHover: r.optionSelectedBackground,
      },
      Button: {
        defaultBg: t.control,
        defaultShadow: glass
          ? `inset 0 1px 0 ${withAlpha("#ffffff", light ? 0.4 : 0.1)}, 0 1px 4px ${withAlpha("#1f2d3d", light ? 0.06 : 0.14)}`
          : "none",
        primaryShadow: glass ? glassButtonShadow(r.primary) : "none",
        dangerShadow: glass ? glassButtonShadow(r.danger) : "none",
        defaultBorderColor: r.border,
        defaultColor: r.text,
        defaultHoverBg: r.controlHoverBackground,
        defaultHoverBorderColor: r.primary,
        defaultHoverColor: r.primary,
        textTextColor: r.textSecondary,
        primaryColor: r.onPrimary,
      },
      Input: {
        hoverBg: t.control,
        activeBg: t.control,
        activeBorderColor: r.primary,
        activeShadow: `0 0 0 2px ${r.primaryFocusOutline}`,
      },
      InputNumber: {
        hoverBg: t.control,
        activeBg: t.control,
        activeBorderColor: r.primary,
        activeShadow: `0 0 0 2px ${r.primaryFocusOutline}`,
      },
      Switch: { colorPrimary: r.primary, colorPrimaryHover: r.primaryHover },
      Tooltip: { colorBgSpotlight: r.tooltipBackground, colorTextLightSolid: r.tooltipForeground },
      Divider: { colorSplit: r.border },
      // Drawers and dialogs cover the window's content: see-through, its text would show through theirs.
      Drawer: { footerPaddingBlock: 16, footerPaddingInline: 16, colorBgElevated: BASE_PALETTES[theme].elevated },
      Tabs: {
        inkBarColor: r.primary,
        itemSelectedColor: r.primary,
        itemActiveColor: r.primary,
        itemColor: r.textSecondary,
        itemHoverColor: r.text,
        titleFontSizeSM: 13,
        horizontalItemPaddingSM: "9px 0",
        horizontalMargin: "0",
      },
      Card: {
        colorBgContainer: t.content,
        headerFontSize: 14,
        headerFontSizeSM: 14,
        headerPadding: 16,
        headerPaddingSM: 16,
        bodyPadding: 16,
        bodyPaddingSM: 16,
      },
      Message: { contentBg: t.elevated },
      Modal: { contentBg: BASE_PALETTES[theme].elevated, headerBg: "transparent" },
    },
  };
}

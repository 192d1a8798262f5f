// The drawers and dialogs of the top-bar actions. Each is mounted the first time it opens and
// stays mounted, so its view keeps its state after closing.
import { Drawer, Modal } from "antd";
import type { Translator } from "../../i18n/catalogue";
import { RegisteredView } from "../../views/registry";
import { FullScreenDrawer } from "../../window-chrome";
import { TOPBAR_ACTIONS, type DrawerKey } from "./topbarActions";

// Above the modal layer (1000), for a drawer opened on another dialog's request.
const RAISED_Z_INDEX = 1100;

export function Drawers(props: { t: Translator; mounted: ReadonlySet<DrawerKey>; open: DrawerKey | null; raised?: DrawerKey | null; macStyle: boolean;
  onClose: () => void }) {
  const { t, onClose } = props;
  return TOPBAR_ACTIONS.filter((action) => props.mounted.has(action.key)).map((action) => {
    const isOpen = props.open === action.key;
    const zIndex = props.raised === action.key ? RAISED_Z_INDEX : undefined;
    const title = t(action.label);
    const body = <RegisteredView name={action.view} t={t} open={isOpen} />;
    if (action.frame === "full-screen") {
      return (
        <FullScreenDrawer key={action.key} t={t} title={title} open={isOpen} macStyle={props.macStyle}
          className={`main-drawer drawer-${action.key}`} onClose={onClose}>
          {body}
        </FullScreenDrawer>
      );
    }
    if (action.frame === "side") {
      return (
        <Drawer key={action.key} rootClassName={`main-drawer drawer-${action.key}`} title={title} open={isOpen} size="large" onClose={onClose}
          zIndex={zIndex}>
          {body}
        </Drawer>
      );
    }
    return (
      <Modal key={action.key} wrapClassName={`main-dialog dialog-${action.key}`} title={title} open={isOpen} zIndex={zIndex}
        onCancel={onClose} footer={null} width={action.frame.dialogWidth}>
        {body}
      </Modal>
    );
  });
}

// While an install runs the page listens for the shell's close request, which the shell then
// sends instead of closing the window: the operator is asked first, and the page closes the
// window itself when told to.
import { useEffect, useState } from "preact/hooks";
import { listen } from "../bridge";
import { Button, Modal } from "../kit/components";
import { useTranslation } from "../kit/locale";

export function CloseQuestion(props: { running: boolean }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!props.running) return;
    let unlisten: (() => Promise<void>) | null = null;
    let gone = false;
    listen("close-requested", () => setOpen(true)).then(
      (fn) => {
        if (gone) void fn();
        else unlisten = fn;
      },
      (err) => console.error("Failed to subscribe to the close request:", err),
    );
    return () => {
      gone = true;
      if (unlisten) void unlisten().catch((err) => console.error("Failed to unsubscribe from the close request:", err));
    };
  }, [props.running]);
  const keep = () => setOpen(false);
  return (
    <Modal
      open={open}
      onClose={keep}
      size="s"
      title={t("WizardLayout.ProductName")}
      footer={
        <>
          <Button variant="secondary" onClick={keep}>
            {t("CloseQuestion.KeepRunning")}
          </Button>
          <Button
            variant="danger"
            onClick={() => {
              setOpen(false);
              window.close();
            }}
          >
            {t("CloseQuestion.Close")}
          </Button>
        </>
      }
    >
      <p>{t("CloseQuestion.Text")}</p>
    </Modal>
  );
}

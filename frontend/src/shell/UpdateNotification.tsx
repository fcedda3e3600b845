import { useEffect } from "preact/hooks";
import { invoke, openUrl } from "../bridge";
import { useTranslation } from "../kit/locale";
import { useNotification } from "../kit/notifications";

// Once per page load, however often the component mounts.
let checked = false;

export function UpdateNotification() {
  const notify = useNotification();
  const locale = useTranslation();
  useEffect(() => {
    if (checked) return;
    checked = true;
    invoke("check_updates")
      .then((answer) => {
        if (!answer) {
          console.info("No new installer version available (or the check was skipped).");
          return;
        }
        const id = notify.info(locale.t("UpdateNotification.NewVersion", { version: answer.version }), {
          persistent: true,
          closeButton: true,
          actions: [
            {
              label: locale.t("UpdateNotification.Download"),
              variant: "primary",
              onClick: () => {
                openUrl(answer.download_url).catch((err) => console.error("Failed to open the download page:", err));
                notify.dismiss(id);
              },
            },
          ],
        });
      })
      .catch((err) => console.warn("Update check failed:", err));
  }, []);
  return null;
}

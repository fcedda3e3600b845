import { OmkNotificationProvider, OmkNotifications } from "./kit/notifications";
import { TranslationsGate } from "./shell/TranslationsGate";
import { UpdateNotification } from "./shell/UpdateNotification";
import { Wizard } from "./wizard/Wizard";

export function App() {
  return (
    <TranslationsGate>
      <OmkNotificationProvider defaultDuration={2500}>
        <OmkNotifications placement="bottom-end" />
        <UpdateNotification />
        <Wizard />
      </OmkNotificationProvider>
    </TranslationsGate>
  );
}

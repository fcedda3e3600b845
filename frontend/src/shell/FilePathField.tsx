import { openFileDialog } from "../bridge";
import { Button, TextField } from "../kit/components";
import { useTranslation } from "../kit/locale";

export function FilePathField(props: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  errorMessage?: string;
  size?: "s" | "m";
  readOnly?: boolean;
  onBlur?: (value: string) => void;
  hint?: string;
  /** The folder the dialog opens in ("~" for the home folder); the shell's home folder when absent or missing. */
  startFolder?: string;
}) {
  const { t } = useTranslation();
  const browse = async () => {
    try {
      const answer = await openFileDialog({ multiple: false, directory: false, ...(props.startFolder ? { defaultPath: props.startFolder } : {}) });
      if (typeof answer === "string") {
        props.onChange(answer);
        props.onBlur?.(answer);
      }
    } catch (err) {
      console.error("Failed to open the file dialog:", err);
    }
  };
  return (
    <TextField
      class="qv-file-path"
      dir="ltr"
      label={props.label}
      value={props.value}
      placeholder={props.placeholder}
      error={props.errorMessage}
      hint={props.hint}
      size={props.size}
      readOnly={props.readOnly}
      onInput={props.onChange}
      onBlur={props.onBlur}
      after={
        <Button variant="secondary" size={props.size} disabled={props.readOnly} onClick={browse}>
          {t("FilePathField.Browse")}
        </Button>
      }
    />
  );
}

import type { ComponentChildren } from 'preact';

export function Switch(props: {
  checked: boolean;
  onChange: (v: boolean) => void;
  label?: ComponentChildren;
  disabled?: boolean;
  testid?: string;
}) {
  return (
    <label class={'switch-row' + (props.disabled ? ' disabled' : '')}>
      <span class="switch">
        <input
          type="checkbox"
          role="switch"
          data-testid={props.testid}
          checked={props.checked}
          disabled={props.disabled}
          onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
        />
        <span class="switch-track" />
      </span>
      {props.label !== undefined && <span class="switch-label">{props.label}</span>}
    </label>
  );
}

export function RadioGroup(props: {
  name: string;
  value: string;
  options: { value: string; label: string }[];
  onChange: (v: string) => void;
}) {
  return (
    <div class="radio-group" role="radiogroup">
      {props.options.map((o) => (
        <label class="radio-row" key={o.value}>
          <input
            type="radio"
            name={props.name}
            value={o.value}
            checked={props.value === o.value}
            onChange={() => props.onChange(o.value)}
          />
          <span>{o.label}</span>
        </label>
      ))}
    </div>
  );
}

export function Spinner(props: { small?: boolean }) {
  return <span class={'spinner' + (props.small ? ' spinner-small' : '')} aria-hidden="true" />;
}

// The problem-report screen.
import { useState } from 'preact/hooks';
import { call } from '../bridge/bridge';
import { reportFailure } from '../ui/notice';

export function Feedback(props: { onDone: () => void }) {
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const send = async () => {
    setSending(true);
    try {
      await call('SendFeedbackReport', [text]);
    } catch (e) {
      setSending(false);
      reportFailure('Не удалось отправить отчёт: ', e);
      return;
    }
    props.onDone();
  };
  return (
    <div class="center-screen">
      <div class="card feedback-card">
        <h2>Сообщить об ошибке</h2>
        <label class="field">
          <span class="field-label">Опишите проблему</span>
          <textarea
            data-testid="feedback-text"
            rows={8}
            placeholder="Расскажите, что пошло не так..."
            value={text}
            onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
          />
        </label>
        <div class="button-row">
          <button class="btn btn-secondary" disabled={sending} onClick={props.onDone}>
            Отмена
          </button>
          <button class="btn btn-primary" disabled={sending} onClick={send}>
            {sending ? 'Отправка...' : 'Отправить'}
          </button>
        </div>
      </div>
    </div>
  );
}

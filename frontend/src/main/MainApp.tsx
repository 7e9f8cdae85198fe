import logo from '../assets/logo.svg';

export function MainApp() {
  return (
    <div class="screen-loading">
      <img src={logo} width={16} height={16} alt="" />
      Загрузка...
    </div>
  );
}

// Records that travel between the program and the page, as far as the page
// reads them. The program may send more keys; the page keeps them as they are.

export interface RecorderDeviceConfig {
  enabled?: boolean;
  device_id: string;
  device_name?: string;
  is_loopback?: boolean;
  channels_mode?: string;
  gain?: number;
  activation_threshold?: number;
  activation_enabled?: boolean;
  max_level?: number;
  [k: string]: unknown;
}

export interface RecorderSettings {
  auth_key?: string;
  /** Set by the program instead of handing the key itself to the page. */
  auth_key_set?: boolean;
  /** Russian texts of stored values the program's checks refuse (kept as they are). */
  problems?: string[];
  client_name?: string;
  grpc_url?: string;
  app_url?: string;
  app_settings?: {
    start_app_on_boot?: boolean;
    show_control_panel_on_recording_start?: boolean;
    first_launch?: boolean;
    [k: string]: unknown;
  };
  auto_recording?: { prompt_on_mic_activation?: boolean; [k: string]: unknown };
  channels?: {
    auto_connect_new_devices?: boolean;
    devices?: RecorderDeviceConfig[] | null;
    mode?: string;
    mic_noise_suppression?: boolean;
    [k: string]: unknown;
  };
  video_recording?: {
    start_by_default?: boolean;
    selected_monitor?: number;
    codecs?: string;
    [k: string]: unknown;
  };
  [k: string]: unknown;
}

export interface AuthResult {
  success: boolean;
  message: string;
}

export interface PermissionsStatus {
  microphone_granted?: boolean;
  notification_granted?: boolean;
}

export interface ServerStatus {
  status: string;
  message: string;
  data: string;
}

export interface VersionInfo {
  version?: string;
  build_date?: string;
  package_version?: number;
}

export interface MonitorInfo {
  width: number;
  height: number;
  is_primary?: boolean;
}

export interface DeviceInfo {
  id: string;
  name: string;
  isLoopback: boolean;
  channels: number;
  sampleRate: number;
  isOnline: boolean;
}

export interface DeviceActivity {
  deviceId: string;
  level: number;
}

export interface UpdateManifest {
  version?: string;
  build_date?: string;
  package_size?: number;
}

export interface UpdateProgress {
  downloaded: number;
  total: number;
  percent: number;
}

/** Whether the settings say an account key is stored. */
export function hasAuthKey(s: RecorderSettings | null | undefined): boolean {
  if (!s) return false;
  if (s.auth_key_set === true) return true;
  return typeof s.auth_key === 'string' && s.auth_key.trim() !== '';
}

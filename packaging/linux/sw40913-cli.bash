# bash completion for sw40913-cli: its commands, their subcommands and options.
_sw40913_cli() {
  local cur prev words cword
  _init_completion || return

  case $prev in
    --port)
      local ports
      ports=$(sw40913-cli ports 2>/dev/null | awk 'NR > 1 {print $1}')
      COMPREPLY=($(compgen -W "$ports" -- "$cur"))
      compopt -o filenames
      COMPREPLY+=($(compgen -f -- "$cur"))
      return
      ;;
    --image | --mac-pool | --journal)
      _filedir
      return
      ;;
    --usb-baud)
      COMPREPLY=($(compgen -W "300 600 1200 2400 4800 9600 19200 38400 57600 115200" -- "$cur"))
      return
      ;;
    --mbus-baud)
      COMPREPLY=($(compgen -W "300 600 1200 2400 4800 9600 19200 38400" -- "$cur"))
      return
      ;;
    --usb-parity | --mbus-parity)
      COMPREPLY=($(compgen -W "NONE EVEN ODD" -- "$cur"))
      return
      ;;
    --retries | --expect-sha256 | --protection | --match | --watch)
      return
      ;;
  esac

  # The command and subcommand typed so far.
  local command="" sub="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --port | --image | --retries | --expect-sha256 | --protection | --mac-pool | --journal | \
        --match | --watch | --usb-baud | --usb-parity | --mbus-baud | --mbus-parity)
        ((i++))
        ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=${words[i]}
        elif [[ -z $sub ]]; then
          sub=${words[i]}
        fi
        ;;
    esac
  done

  local global="--help --version --port --json --trace"
  case $command in
    "")
      COMPREPLY=($(compgen -W "$global ports doctor boot-check settings protection mac write-all update station" -- "$cur"))
      ;;
    settings)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "read write" -- "$cur"))
      elif [[ $sub == write ]]; then
        COMPREPLY=($(compgen -W "--usb-baud --usb-parity --mbus-baud --mbus-parity" -- "$cur"))
      fi
      ;;
    protection | mac)
      [[ -z $sub ]] && COMPREPLY=($(compgen -W "read write" -- "$cur"))
      ;;
    doctor)
      COMPREPLY=($(compgen -W "--image $global" -- "$cur"))
      ;;
    update)
      COMPREPLY=($(compgen -W "--image --retries --expect-sha256 $global" -- "$cur"))
      ;;
    station)
      COMPREPLY=($(compgen -W "--image --retries --expect-sha256 --protection --mac-pool --journal --match --watch $global" -- "$cur"))
      ;;
    *)
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
      ;;
  esac
} &&
  complete -F _sw40913_cli sw40913-cli

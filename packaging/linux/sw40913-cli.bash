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
    --image | --mac-pool | --journal | --spool)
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
    --retries | --expect-sha256 | --protection | --match | --watch | --db | --project | --why | \
      --note | --on-done | --on-done-timeout | --since | --station)
      return
      ;;
  esac

  # The command and subcommand typed so far.
  local command="" sub="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --port | --image | --retries | --expect-sha256 | --protection | --mac-pool | --journal | \
        --match | --watch | --usb-baud | --usb-parity | --mbus-baud | --mbus-parity | --db | \
        --project | --spool | --why | --note | --on-done | --on-done-timeout | --since | --station)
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
      COMPREPLY=($(compgen -W "$global ports doctor boot-check settings protection mac write-all update station db" -- "$cur"))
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
      COMPREPLY=($(compgen -W "--image --db $global" -- "$cur"))
      ;;
    update)
      COMPREPLY=($(compgen -W "--image --retries --expect-sha256 $global" -- "$cur"))
      ;;
    station)
      COMPREPLY=($(compgen -W "--image --retries --expect-sha256 --protection --mac-pool --journal --match --watch --db --project --spool --on-done --on-done-timeout $global" -- "$cur"))
      ;;
    db)
      case $sub in
        "") COMPREPLY=($(compgen -W "init pool report find project" -- "$cur")) ;;
        pool) COMPREPLY=($(compgen -W "add list --db" -- "$cur")) ;;
        project) COMPREPLY=($(compgen -W "add approve release renew list show --db --image --protection --mac-pool --note --why --sign --yes --key --valid" -- "$cur")) ;;
        report) COMPREPLY=($(compgen -W "--db --since --station" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "--db" -- "$cur")) ;;
      esac
      ;;
    *)
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
      ;;
  esac
} &&
  complete -F _sw40913_cli sw40913-cli

# bash completion for qvx: commands, each command's options, and the values
# of the options that take a fixed set.
_qvx() {
  local cur prev command options
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "encrypt decrypt verify inspect help version kms-dev --help --version" -- "$cur")
    return
  fi
  command=${COMP_WORDS[1]}
  local kms="--kms-host --kms-ca --region --keyring --key-name --credentials"
  local output="--quiet --verbose --json --help"
  case $command in
    encrypt) options="--format --bits --chunk-size --header-size --extra --jobs --output --force $kms $output" ;;
    decrypt) options="--header-size --jobs --output --force $kms $output" ;;
    verify) options="--header-size --jobs $kms $output" ;;
    inspect) options="--header-size --quiet --verbose --json --help" ;;
    help)
      ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "encrypt decrypt verify inspect" -- "$cur")
      return ;;
    *) return ;;
  esac
  case $prev in
    --format) mapfile -t COMPREPLY < <(compgen -W "chunked ctr" -- "$cur"); return ;;
    --bits) mapfile -t COMPREPLY < <(compgen -W "128 256" -- "$cur"); return ;;
    --kms-ca|--credentials|--output|-o) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
    --chunk-size|--header-size|--extra|--jobs|-j|--kms-host|--region|--keyring|--key-name) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -F _qvx qvx

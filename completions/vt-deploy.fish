# fish completion for vt-deploy
complete -c vt-deploy -s y -l yes -d 'skip the confirmation prompt'
complete -c vt-deploy -l url -x -d 'pin the deploy endpoint'
complete -c vt-deploy -l tag -x -d 'label the release (name=value)'
complete -c vt-deploy -l site-url -x -d 'what to deploy to (CI)'
complete -c vt-deploy -l create-app -d 'create the app --site-url names (CI)'
complete -c vt-deploy -l delete-app -d 'delete the app --site-url names (CI)'
complete -c vt-deploy -l trust -x -d 'the CI trust to exchange under'
complete -c vt-deploy -l json -d 'write one JSON result to stdout'
complete -c vt-deploy -l version -d 'print the version'
complete -c vt-deploy -s h -l help -d 'print the help text'
# The path: folders, and .zip files.
complete -c vt-deploy -f -a '(__fish_complete_directories (commandline -ct)) (__fish_complete_suffix .zip)'
